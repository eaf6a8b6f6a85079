#include "app/platform/autostart.h"

namespace autostart {

bool launchedAtLogin(const QStringList& arguments) {
    return arguments.mid(1).contains(QLatin1String(kLoginArgument));
}

}  // namespace autostart
