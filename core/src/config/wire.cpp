/*
 * Turns Mode and LogLevel values into their text forms and reads them back. Both readers walk the
 * enumerators and compare the input with what toWire gives, so the two directions share one
 * spelling.
 */
#include "config/wire.h"

#include <algorithm>
#include <cctype>

namespace clash {

namespace {
bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for most negative values, so a char above 127 is cast to
               // unsigned char first.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

std::string_view toWire(Mode mode) {
    switch (mode) {
        case Mode::Rule:
            return "Rule";
        case Mode::Global:
            return "Global";
        case Mode::Direct:
            return "Direct";
    }
    // A value outside the enumerators, as from a cast, ends here and reads as Rule.
    return "Rule";
}

std::string_view toWire(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Info:
            return "info";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Error:
            return "error";
        case LogLevel::Silent:
            return "silent";
    }
    return "info";
}

std::optional<Mode> modeFromText(std::string_view text) {
    for (Mode m : {Mode::Rule, Mode::Global, Mode::Direct})
        if (equalsNoCase(text, toWire(m)))
            return m;
    return std::nullopt;
}

std::optional<LogLevel> logLevelFromText(std::string_view text) {
    // toWire never gives "warn", so the loop below would miss it.
    if (equalsNoCase(text, "warn"))
        return LogLevel::Warning;
    for (LogLevel l :
         {LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error, LogLevel::Silent})
        if (equalsNoCase(text, toWire(l)))
            return l;
    return std::nullopt;
}

}  // namespace clash
