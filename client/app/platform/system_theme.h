// Whether the user's desktop asks for dark applications, and a way to hear when that changes:
// GNOME's colour scheme (GSettings) on Linux, the "apps use light theme" setting on Windows.
#pragma once

#include <QObject>

#include <functional>

namespace systemtheme {

// True when the desktop prefers dark applications. Where it says nothing, the palette Qt has
// from the platform decides (a dark window colour).
bool prefersDark();

// Calls `changed` (with `context` alive) whenever the desktop's choice may have changed.
void watch(QObject* context, std::function<void()> changed);

// For the implementations: whether the platform's palette has a dark window colour.
bool paletteIsDark();

}  // namespace systemtheme
