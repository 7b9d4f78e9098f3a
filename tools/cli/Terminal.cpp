/*
 * Asks questions on the controlling terminal and keeps untrusted text from driving it. readLine
 * opens /dev/tty for each question, turns echo off while a password is read, and reads byte by
 * byte up to a newline. printable escapes a whole string at once, while EscapingBuffer does the
 * same byte by byte for std::cout and std::cerr, holding back a 0xC2 until the next byte shows
 * whether it starts a C1 control. Both use escaped() for single bytes.
 */
#include "Terminal.h"

#include "support/FileDescriptor.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <streambuf>
#include <termios.h>
#include <unistd.h>

namespace quillhaven::cli {

namespace {

FileDescriptor openTerminal() {
    // The open fails when the process has no controlling terminal, so an invalid descriptor is how
    // hasTerminal and readLine tell that there is no one to ask.
    return FileDescriptor(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
}

std::optional<std::string> readLine(const std::string& prompt, bool echo) {
    FileDescriptor tty = openTerminal();
    if (!tty) return std::nullopt;
    termios saved{};
    // Echo is restored only if the old settings could be read; when tcgetattr fails, the line is
    // read with the terminal's echo as it is.
    bool restore = !echo && ::tcgetattr(tty.get(), &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(tty.get(), TCSAFLUSH, &quiet);
    }
    tty.writeAll(prompt);
    // Reading stops at a newline, at end of input or on a read error, and the text read so far is
    // returned without the newline, so a closed terminal gives a short or empty line rather than
    // nothing.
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

namespace {

std::string escaped(unsigned char c) {
    switch (c) {
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    case 0x7F: // as JSON spells it, so that JSON printed through the filter stays valid
        return "\\u007f";
    default:
        break;
    }
    char buffer[8];
    // Any other byte becomes \x and two hex digits: ESC (0x1B) is written as \x1b.
    std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
    return buffer;
}

// Escapes control bytes on their way to another stream buffer. C1 controls arrive as the
// UTF-8 pair C2 80..9F, so a C2 is held back until the byte after it shows what it starts.
class EscapingBuffer : public std::streambuf {
public:
    explicit EscapingBuffer(std::streambuf* target) : target_(target) {}

protected:
    int_type overflow(int_type ch) override {
        // Called with eof, it only flushes, writing out a held 0xC2 first.
        if (traits_type::eq_int_type(ch, traits_type::eof())) return sync() == 0 ? 0 : ch;
        put(static_cast<unsigned char>(traits_type::to_char_type(ch)));
        return ch;
    }
    int sync() override {
        if (heldC2_) {
            target_->sputc('\xC2');
            heldC2_ = false;
        }
        return target_->pubsync();
    }

private:
    void put(unsigned char c) {
        if (heldC2_) {
            heldC2_ = false;
            if (c >= 0x80 && c <= 0x9F) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                target_->sputn(buffer, static_cast<std::streamsize>(std::strlen(buffer)));
                return;
            }
            target_->sputc('\xC2');
        }
        if (c == 0xC2) {
            heldC2_ = true;
        } else if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            std::string e = escaped(c);
            target_->sputn(e.data(), static_cast<std::streamsize>(e.size()));
        } else {
            target_->sputc(static_cast<char>(c));
        }
    }

    std::streambuf* target_;
    bool heldC2_ = false;
};

} // namespace

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", next);
                out += buffer;
                ++i;
                continue;
            }
        }
        if (c < 0x20 || c == 0x7F)
            out += escaped(c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

void escapeControlsOnOutput() {
    // Never freed: the streams may be written to until the program ends.
    static EscapingBuffer* out = new EscapingBuffer(std::cout.rdbuf());
    static EscapingBuffer* err = new EscapingBuffer(std::cerr.rdbuf());
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
}

std::size_t displayWidth(const std::string& text) {
    std::size_t width = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++width;
    return width;
}

} // namespace quillhaven::cli
