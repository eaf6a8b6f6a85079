# Sourced by scripts/build and scripts/test: how many jobs this machine takes at once.
# ORVANE_JOBS overrides both figures.

# Compile jobs: one per core, but no more than memory allows (a Beast translation unit takes
# about 0.9 GB at -O0; 1.5 GB per job leaves room for the linker and the rest of the machine).
orvane_build_jobs() {
  if [[ -n "${ORVANE_JOBS:-}" ]]; then echo "$ORVANE_JOBS"; return; fi
  local cores mem_kib by_mem
  cores=$(nproc)
  mem_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
  by_mem=$((mem_kib / (1536 * 1024)))
  ((by_mem < 1)) && by_mem=1
  echo $((cores < by_mem ? cores : by_mem))
}

# Test jobs: one per core. The tests that need something exclusive (a virtual display's
# number, the development service's fixed port, network namespaces) hold ctest locks.
orvane_test_jobs() {
  if [[ -n "${ORVANE_JOBS:-}" ]]; then echo "$ORVANE_JOBS"; return; fi
  nproc
}
