#pragma once

#include <QString>

// Launch at login through the XDG autostart folder: the entry's presence is the setting, so
// what the panel shows is always read back from the file, never remembered on its own.
namespace quillhaven::LaunchAtLogin {

// $XDG_CONFIG_HOME/autostart/quillhaven.desktop (~/.config when unset or relative).
QString autostartFile();
bool isEnabled();
// Writes the entry (starting `executable --hidden`) or removes it; false when that failed.
bool setEnabled(bool on, const QString& executable);

} // namespace quillhaven::LaunchAtLogin
