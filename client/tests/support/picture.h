// Checks on pictures of the program's windows.
#pragma once

#include <QImage>
#include <QSet>

namespace testsupport {

// How many colours a picture shows (every second pixel of every second row): a picture with real
// content, not one flat colour and with text on it, shows more than a few dozen.
inline int distinctColours(const QImage& image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            colours.insert(image.pixel(x, y));
        }
    }
    return static_cast<int>(colours.size());
}

}  // namespace testsupport
