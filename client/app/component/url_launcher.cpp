/*
 * Passes the address to QDesktopServices and returns its answer unchanged.
 */
#include "app/component/url_launcher.h"

#include <QDesktopServices>

bool UrlLauncher::open(const QUrl& url) {
    return QDesktopServices::openUrl(url);
}
