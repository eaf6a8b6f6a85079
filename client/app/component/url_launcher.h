// Opens web addresses in the user's browser. One object for the whole program, so tests can see
// what would have been opened instead of starting a browser.
#pragma once

#include <QObject>
#include <QUrl>

class UrlLauncher : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Opens `url` in the default browser; false when the system could not.
    virtual bool open(const QUrl& url);
};
