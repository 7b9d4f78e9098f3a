#include "Terminal.h"

#include "support/FileDescriptor.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace quillhaven::cli {

namespace {

FileDescriptor openTerminal() {
    return FileDescriptor(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
}

std::optional<std::string> readLine(const std::string& prompt, bool echo) {
    FileDescriptor tty = openTerminal();
    if (!tty) return std::nullopt;
    termios saved{};
    bool restore = !echo && ::tcgetattr(tty.get(), &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(tty.get(), TCSAFLUSH, &quiet);
    }
    tty.writeAll(prompt);
    std::string line;
    char c;
    while (tty.read(&c, 1) == 1 && c != '\n') line += c;
    if (!echo) tty.writeAll("\n"); // the Enter that was not echoed
    if (restore) ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
    return line;
}

} // namespace

bool hasTerminal() {
    return openTerminal().valid();
}

std::optional<std::string> askOnTerminal(const std::string& prompt) {
    return readLine(prompt, true);
}

std::optional<std::string> promptPassword(const std::string& prompt) {
    return readLine(prompt, false);
}

std::size_t displayWidth(const std::string& text) {
    std::size_t width = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++width;
    return width;
}

} // namespace quillhaven::cli
