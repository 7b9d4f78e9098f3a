#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// Reading and replacing the small files the program keeps (settings, connection lists), so
// that a crash or a full disk never leaves a torn file behind.
namespace quillhaven::files {

// Why a file operation failed: what was being done ("cannot write /x/y") and the errno value.
struct Failure {
    std::string action;
    int error = 0;

    // "cannot write /x/y: No space left on device"
    std::string text() const;
};

// The whole of a regular file. Anything else (a folder, a FIFO, a device) is refused, so
// that a stranger at the file's place can neither block the reader nor feed it without end.
// Nothing on failure, with errno set (EINVAL for a file that is not regular).
std::optional<std::string> read(const std::filesystem::path& file);
// The whole of a file the user named (a key, a list to import): a pipe such as bash's
// <(command) is read to its end too. Nothing on failure, with errno set.
std::optional<std::string> readGiven(const std::filesystem::path& file);

struct ReplaceOptions {
    // The permissions of the new file; with keepMode, those of the file it replaces when
    // there is one.
    mode_t mode = 0600;
    bool keepMode = false;
    // Creates the folder (and its parents) when missing.
    bool createFolder = false;
    // Runs once the new content is safely on disk, just before it takes the file's place.
    std::function<void()> beforeRename;
};

// Replaces `file` with `bytes` through a temporary file in the same folder: written, flushed
// to disk, renamed over the file, then the folder flushed, so a reader sees the old content
// or the new, never a part, and a crash after success keeps the new. Nothing = done.
std::optional<Failure> replace(const std::filesystem::path& file, std::string_view bytes,
                               const ReplaceOptions& options = {});

// Creates `file` (which must not exist yet) holding `bytes`, flushed to disk; on failure the
// file is removed again. EEXIST in the failure when the name is taken.
std::optional<Failure> createNew(const std::filesystem::path& file, std::string_view bytes,
                                 mode_t mode);

// Moves a damaged file out of the way before anything overwrites it, to
// "<file>.<label>-<UTC time>" (with "-1", "-2", ... when that is taken). The new path, or
// nothing with errno set.
std::optional<std::filesystem::path> setAside(const std::filesystem::path& file,
                                              const std::string& label);

} // namespace quillhaven::files
