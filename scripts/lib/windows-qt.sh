# Sourced by scripts/windows-deps: Qt for Windows and the client's Qt libraries, cross-built with
# MinGW-w64 from Debian's source packages into the same cache as the core's dependencies.
#
# Debian 12 ships Qt 6.4.2 for Linux only, and its registry no longer serves all of 6.4.2's
# sources; the next release's Qt sources are served, so the Windows build uses those. Their
# build tools must be of the same version, so host tools are built first (only those the cross
# build runs: no GUI platform, no Qt Quick). The parts, each built once per machine and version:
#   qt-host-<version>      moc, rcc, uic, qsb, qmlcachegen, qmltyperegistrar, qmlimportscanner, ...
#   qt-windows-<version>   qtbase, qtshadertools, qtdeclarative, qtwebsockets for Windows x86-64
#   qcoro-<version>        QCoro (Core, Network, WebSockets, Qml)
# A part is built in <folder>.part (each Qt module of it stamped there, so an interrupted build
# resumes at the module it stopped in) and renamed when whole; build trees live under
# <cache>/.work and are removed after each module. Each module's wall and CPU time is printed.
# The sources come through a private apt configuration in <cache>/.apt, which leaves the
# machine's own package lists as they are.

qt_suite=${ORVANE_QT_SUITE:-trixie}
qt_apt="$cache/.apt"
# Compile jobs of the Qt parts run at a lower priority and at most this many at once: they take
# hours of CPU, and the machine is shared with other builds.
qt_jobs=$((jobs < 10 ? jobs : 10))
qt_nice="nice -n 10"

qt_apt_options() {
  echo "-o Dir::Etc::SourceList=$qt_apt/sources.list -o Dir::Etc::SourceParts=$qt_apt/parts" \
    "-o Dir::State::Lists=$qt_apt/lists -o Dir::Cache=$qt_apt/cache" \
    "-o Dir::State::status=/var/lib/dpkg/status"
}

# The registry the machine's own deb entries name, with the suite of the Qt sources.
qt_apt_setup() {
  [[ -f "$qt_apt/.ready" && -n $(find "$qt_apt/.ready" -mmin -1440) ]] && return 0
  local uri
  uri=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
    grep -v security | head -n1)
  [[ -n "$uri" ]] || uri=$(awk '$1 == "deb" && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
  [[ -n "$uri" ]] || {
    log "no Debian registry in the machine's apt sources"
    exit 1
  }
  mkdir -p "$qt_apt/lists/partial" "$qt_apt/cache/archives/partial" "$qt_apt/parts"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $qt_suite main" \
    >"$qt_apt/sources.list"
  # shellcheck disable=SC2046
  if apt-get $(qt_apt_options) update -qq 2>/dev/null; then
    touch "$qt_apt/.ready"
  elif [[ -f "$qt_apt/.ready" ]]; then
    # An index read before still names the versions of the built parts.
    log "could not refresh the $qt_suite source index from $uri; using the one read before"
  else
    log "could not read the $qt_suite source index from $uri"
    exit 1
  fi
}

# The newest version of a source package in the private index.
qt_source_version() {
  # shellcheck disable=SC2046
  apt-cache $(qt_apt_options) showsrc --only-source "$1" 2>/dev/null |
    awk '/^Version:/ {print $2}' | sort -u | sort -r -V | head -n1
}

# qt_fetch <source> <version>: unpacks the source (patches applied) under <cache>/.work/src and
# prints the tree.
qt_fetch() {
  local name=$1 version=$2 dir="$cache/.work/src/$1" options tree
  options=$(qt_apt_options)
  if [[ -f "$dir/.version" && "$(cat "$dir/.version")" == "$version" ]]; then
    find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1
    return 0
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  # shellcheck disable=SC2086
  (cd "$dir" && apt-get $options source -qq --only-source "$name=$version" >/dev/null 2>&1) || {
    log "apt-get source $name=$version failed" >&2
    return 1
  }
  echo "$version" >"$dir/.version"
  tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1)
  [[ -n "$tree" ]] || return 1
  echo "$tree"
}

# Upstream version of a Debian one: 1:6.8.2+dfsg-9 -> 6.8.2
qt_upstream() {
  local v=${1#*:}
  v=${v%-*}
  echo "${v%%+*}"
}

# qt_part_done <folder>: true when the part is built.
qt_part_done() { [[ -f "$1/.complete" ]]; }

# qt_module <folder> <name> <function> [args]: builds one module into <folder>.part, unless its
# stamp is there. The function runs in an empty build tree with PREFIX set, its output in
# <cache>/.work/<part>-<name>.log; wall and CPU seconds are printed and kept in the stamp.
qt_module() {
  local folder=$1 name=$2 fn=$3
  shift 3
  local part="$folder.part" base tree log
  base=$(basename "$folder")
  [[ -f "$part/.stamps/$name" ]] && return 0
  mkdir -p "$part/.stamps"
  tree="$cache/.work/$base-$name"
  log="$cache/.work/$base-$name.log"
  rm -rf "$tree"
  mkdir -p "$tree"
  log "building $name for $base (log: $log)"
  set +e
  (
    set -e
    cd "$tree"
    PREFIX="$part" "$fn" "$@"
  ) >"$log" 2>&1
  local rc=$?
  set -e
  if ((rc != 0)); then
    log "$name for $base failed; the end of its log:"
    tail -n 40 "$log"
    exit 1
  fi
  local times
  times=$(sed -n 's/^orvane-time: //p' "$log" | awk '{w += $1; c += $2} END {printf "%d %d", w, c}')
  echo "$times" >"$part/.stamps/$name"
  # Qt's configuration summary (which features are on) stays with the part.
  if [[ -f "$tree/config.summary" ]]; then
    cp "$tree/config.summary" "$part/.stamps/$name.summary"
  fi
  log "$name for $base: ${times% *} s wall, ${times#* } CPU-seconds"
  rm -rf "$tree"
}

# qt_timed <command...>: runs a build step at the Qt parts' priority and records its wall and CPU
# time (user + system of every process it ran) in the module's log.
qt_timed() {
  local out
  out=$(mktemp)
  # shellcheck disable=SC2086
  /usr/bin/time -f '%e %U %S' -o "$out" $qt_nice "$@"
  awk '{printf "orvane-time: %d %d\n", $1, $2 + $3}' "$out"
  rm -f "$out"
}

# qt_finish <folder>: the part's files name their final folder, then it takes that name.
qt_finish() {
  local folder=$1 part="$1.part"
  local files
  files=$(grep -rlI --exclude-dir=.stamps -F "$part" "$part" 2>/dev/null || true)
  while IFS= read -r f; do
    [[ -n "$f" ]] && sed -i "s|$part|$folder|g" "$f"
  done <<<"$files"
  local total
  total=$(cat "$part"/.stamps/*[!y] | awk '{w += $1; c += $2} END {printf "%d s wall, %d CPU-seconds", w, c}')
  rm -rf "$folder"
  mv "$part" "$folder"
  date -u +%FT%TZ >"$folder/.complete"
  log "$(basename "$folder") ready: $total"
}

qt_cmake() {
  local src=$1
  shift
  qt_timed cmake -S "$src" -B . -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
    -DQT_BUILD_BENCHMARKS=OFF -DQT_GENERATE_SBOM=OFF -Wno-dev "$@"
  qt_timed cmake --build . -j "$qt_jobs" -- -l 20
  qt_timed cmake --install .
}

# A further Qt module configured against a Qt prefix (host or Windows) with its own features.
qt_add_module() {
  local qt=$1 src=$2
  shift 2
  qt_timed "$qt/bin/qt-configure-module" "$src" -- -G Ninja -DQT_BUILD_EXAMPLES=OFF \
    -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF -DQT_GENERATE_SBOM=OFF -Wno-dev "$@"
  qt_timed cmake --build . -j "$qt_jobs" -- -l 20
  qt_timed cmake --install .
}

# Features neither build uses. The client speaks TLS through Windows' Schannel, keeps no SQL
# database, prints nothing and talks to no D-Bus on Windows.
qt_base_off=(-DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF -DFEATURE_testlib=OFF
  -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_vulkan=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF
  -DFEATURE_openssl=OFF -DINPUT_openssl=no -DFEATURE_qmake=OFF -DFEATURE_androiddeployqt=OFF
  -DFEATURE_windeployqt=OFF -DFEATURE_sql_sqlite=OFF -DFEATURE_glib=OFF)
# QML debugging must agree between the host tools and the libraries.
qt_declarative_off=(-DFEATURE_qml_debug=OFF -DFEATURE_qml_profiler=OFF -DFEATURE_qml_preview=OFF
  -DFEATURE_qml_xmllistmodel=OFF -DFEATURE_quick_particles=OFF -DFEATURE_qml_jit=OFF)

host_qtbase() {
  # The host tools need Core, and qsb needs Gui; no window system, no widgets, no network.
  qt_cmake "$1" -DBUILD_SHARED_LIBS=ON "${qt_base_off[@]}" -DFEATURE_widgets=OFF \
    -DFEATURE_network=OFF -DFEATURE_opengl=OFF -DFEATURE_egl=OFF -DFEATURE_xcb=OFF \
    -DFEATURE_xlib=OFF -DFEATURE_eglfs=OFF -DFEATURE_linuxfb=OFF -DFEATURE_vnc=OFF \
    -DFEATURE_libinput=OFF -DFEATURE_evdev=OFF -DFEATURE_tslib=OFF -DFEATURE_mtdev=OFF \
    -DFEATURE_kms=OFF -DFEATURE_gbm=OFF -DFEATURE_fontconfig=OFF -DFEATURE_accessibility=OFF \
    -DFEATURE_xkbcommon=OFF -DFEATURE_harfbuzz=OFF -DFEATURE_sessionmanager=OFF
}

host_qtdeclarative() {
  # Built before host qtshadertools on purpose: without qsb, no Qt Quick is built for the host,
  # and the cross build needs only the QML tools (qmlcachegen, qmltyperegistrar, ...).
  qt_add_module "$PREFIX" "$1" "${qt_declarative_off[@]}" -DFEATURE_qml_network=OFF
}

host_qtshadertools() { qt_add_module "$PREFIX" "$1"; }

# Qt's UI Automation code needs declarations that mingw-w64 10's headers lack (the selection,
# text and grid providers) or spell so C++ rejects them (a parameter named `new`). The next
# mingw-w64 release's headers for UI Automation declare them; they go first on the include path
# of the Windows Qt build only.
qt_uia_headers() {
  local dir="$cache/.work/uia-include" version src
  if [[ ! -f "$dir/uiautomation.h" ]]; then
    version=$(qt_source_version mingw-w64)
    src=$(qt_fetch mingw-w64 "$version") || exit 1
    mkdir -p "$dir"
    cp "$src"/mingw-w64-headers/include/uiautomation{,core,coreapi,client}.h "$dir/"
    rm -rf "$cache/.work/src/mingw-w64"
  fi
  echo "$dir"
}

windows_qtbase() {
  local src=$1 uia=$2
  # Bundled third-party code, so the DLLs need nothing that Windows lacks. GCC 12 for MinGW
  # fails on stack clash protection (internal error) and has no __stack_chk_fail for the stack
  # protector; Debian's repacked sources drop the Wintab headers tablet events need.
  qt_cmake "$src" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-base.cmake" \
    -DQT_HOST_PATH="$qt_host" -DBUILD_SHARED_LIBS=ON "${qt_base_off[@]}" \
    -DCMAKE_CXX_FLAGS="-I$uia" -DFEATURE_schannel=ON -DFEATURE_accessibility=ON \
    -DFEATURE_stack_clash_protection=OFF -DFEATURE_stack_protector=OFF -DFEATURE_tabletevent=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF \
    -DFEATURE_system_jpeg=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_textmarkdownreader=OFF \
    -DFEATURE_system_libb2=OFF -DFEATURE_sql=OFF
}

windows_qtshadertools() { qt_add_module "$PREFIX" "$1"; }

windows_qtdeclarative() {
  # No QML tools for Windows (qml.exe, qmlscene.exe, ...): a cross build would want host builds
  # of them, and some need Qt Quick, which the host tools leave out. The tools that the build
  # itself runs are built from src/ and found in the host tools.
  local tools="$1/tools/CMakeLists.txt"
  grep -q 'host tools only' "$tools" ||
    sed -i '1i # Cross builds: host tools only.\nif(CMAKE_CROSSCOMPILING)\n  return()\nendif()' "$tools"
  # The screens use the Material style (its effects need shader effects); the other styles, and
  # Qt Quick Designer's hooks, are left out.
  qt_add_module "$PREFIX" "$1" "${qt_declarative_off[@]}" -DFEATURE_quick_shadereffect=ON \
    -DFEATURE_quickcontrols2_fusion=OFF -DFEATURE_quickcontrols2_imagine=OFF \
    -DFEATURE_quickcontrols2_universal=OFF -DFEATURE_quickcontrols2_fluentwinui3=OFF \
    -DFEATURE_quickcontrols2_windows=OFF -DFEATURE_quick_designer=OFF
}

windows_qtwebsockets() { qt_add_module "$PREFIX" "$1"; }

windows_qcoro() {
  # Static: QCoro's headers do not export the awaiter classes nested in its types, which a DLL
  # would need (QCoroTimer's, for one).
  qt_timed cmake -S "$1" -B . -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$qt_windows/lib/cmake/Qt6/qt.toolchain.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_TESTING=OFF -Wno-dev -DUSE_QT_VERSION=6 -DQCORO_BUILD_EXAMPLES=OFF \
    -DQCORO_WITH_QTDBUS=OFF -DQCORO_WITH_QTQUICK=OFF -DQCORO_WITH_QTTEST=OFF \
    -DQCORO_WITH_QTWEBSOCKETS=ON -DQCORO_WITH_QML=ON -DQCORO_WITH_QTNETWORK=ON
  qt_timed cmake --build . -j "$qt_jobs" -- -l 20
  qt_timed cmake --install .
}

# Builds what is missing; sets qt_host, qt_windows and adds the Windows prefixes to `prefixes`.
windows_qt() {
  local qt_base_version qt_version
  qt_apt_setup
  qt_base_version=$(qt_source_version qt6-base)
  [[ -n "$qt_base_version" ]] || {
    log "the $qt_suite index has no qt6-base"
    exit 1
  }
  qt_version=$(qt_upstream "$qt_base_version")
  qt_host="$cache/qt-host-$qt_version"
  qt_windows="$cache/qt-windows-$qt_version"
  local start=$SECONDS m src

  if ! qt_part_done "$qt_host"; then
    for m in qtbase qtdeclarative qtshadertools; do
      [[ -f "$qt_host.part/.stamps/$m" ]] && continue
      src=$(qt_fetch "qt6-${m#qt}" "$(qt_source_version "qt6-${m#qt}")") || exit 1
      qt_module "$qt_host" "$m" "host_$m" "$src"
    done
    qt_finish "$qt_host"
  fi

  if ! qt_part_done "$qt_windows"; then
    local uia
    uia=$(qt_uia_headers)
    for m in qtbase qtshadertools qtdeclarative qtwebsockets; do
      [[ -f "$qt_windows.part/.stamps/$m" ]] && continue
      src=$(qt_fetch "qt6-${m#qt}" "$(qt_source_version "qt6-${m#qt}")") || exit 1
      qt_module "$qt_windows" "$m" "windows_$m" "$src" "$uia"
    done
    qt_finish "$qt_windows"
    rm -rf "$cache/.work/src/qt6-"*
  fi

  # QCoro from the next release's sources, as the Linux one's are no longer served. (Credentials
  # need no QtKeychain on Windows: the program seals them with DPAPI itself.)
  local v
  v=$(qt_source_version qcoro)
  qt_qcoro="$cache/qcoro-${v#*:}"
  if ! qt_part_done "$qt_qcoro"; then
    src=$(qt_fetch qcoro "$v") || exit 1
    qt_module "$qt_qcoro" qcoro windows_qcoro "$src"
    qt_finish "$qt_qcoro"
  fi
  rm -rf "$cache/.work/src"
  prefixes+=("$qt_windows" "$qt_qcoro")
  local total
  total=$(cat "$qt_host/.stamps/"*[!y] "$qt_windows/.stamps/"*[!y] "$qt_qcoro/.stamps/"*[!y] |
    awk '{c += $2} END {print c}')
  log "Qt for Windows ready ($((SECONDS - start)) s; building it took $total CPU-seconds in all)"
}
