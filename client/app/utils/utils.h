// Small helpers shared by the screens and the services.
#pragma once

#include <QString>

class QUrl;

// A byte count with one decimal place and its unit: 1536 -> "1.5 KB". The value is divided by
// 1024 while it is strictly greater than 1024, up to PB; beyond 1024 PB it stays in PB.
// Speeds use the same text with "/s" appended by the caller.
QString dataformat(qint64 bytes);

// Whether `url` is an http or https address with a host: the only kind of address the program
// fetches, follows or opens.
bool isHttpAddress(const QUrl& url);
