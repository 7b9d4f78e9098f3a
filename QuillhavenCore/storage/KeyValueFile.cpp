/*
 * Keeps a small typed key-value store as one JSON object in a file, read afresh on every call.
 * Each getter loads and parses the whole file and looks up one key. Each setter goes through
 * modify, which loads the file, applies one change, serializes the object and hands the text to
 * files::replace along with a willWrite callback. The first call of either kind that meets a file
 * that isn't a JSON object moves it aside and then works from an empty object.
 */
#include "storage/KeyValueFile.h"

#include "support/Base64.h"
#include "support/Files.h"
#include "support/Logger.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

namespace quillhaven {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A function-local static, so the logger is built on first use and shared by every later call.
const Logger& logger() {
    static const Logger instance("KeyValueFile");
    return instance;
}

// missing and keptAside both leave an empty object, so a write still goes ahead; only failed stops
// it.
enum class LoadStatus { ok, missing, keptAside, failed };

struct Loaded {
    LoadStatus status;
    json object = json::object();
};

// Moves an unreadable file out of the way so that the next write cannot destroy what the
// user may still want to recover.
bool keepAside(const fs::path& file) {
    auto target = files::setAside(file, "unreadable");
    if (!target) {
        logger().error("Could not move unreadable file %s aside: %s", file.string(),
                       Logger::shown(std::strerror(errno)));
        return false;
    }
    logger().error("Unreadable file %s kept as %s", file.string(), target->string());
    return true;
}

Loaded load(const fs::path& file) {
    auto text = files::read(file);
    if (!text) {
        // A file that does not exist yet is an empty store, not an error.
        if (errno == ENOENT) return {LoadStatus::missing};
        logger().error("Could not read %s: %s", file.string(), Logger::shown(std::strerror(errno)));
        return {LoadStatus::failed};
    }
    // With exceptions turned off, bad JSON yields a discarded value instead of throwing; valid
    // JSON that isn't an object, such as an array, is handled the same way.
    json object = json::parse(*text, nullptr, false);
    if (object.is_discarded() || !object.is_object())
        return {keepAside(file) ? LoadStatus::keptAside : LoadStatus::failed};
    return {LoadStatus::ok, std::move(object)};
}

bool replaceAtomically(const fs::path& file, const std::string& content,
                       const std::function<void()>& beforeRename) {
    files::ReplaceOptions options;
    options.createFolder = true;
    options.beforeRename = beforeRename;
    if (auto failure = files::replace(file, content, options)) {
        logger().error("Could not write %s: %s", file.string(),
                       Logger::shown(std::strerror(failure->error)));
        return false;
    }
    return true;
}

} // namespace

KeyValueFile::KeyValueFile(fs::path file) : path_(std::move(file)) {}

template <class F> bool KeyValueFile::modify(F&& change) {
    // Only a failed read aborts; a missing or set-aside file is rewritten from an empty object
    // holding just this change.
    Loaded loaded = load(path_);
    if (loaded.status == LoadStatus::failed) return false;
    change(loaded.object);
    // Two-space indent, non-ASCII text kept as is, invalid UTF-8 replaced rather than thrown on,
    // plus a final newline.
    std::string content = loaded.object.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    return replaceAtomically(path_, content, [&] { willWrite(content); });
}

std::optional<std::string> KeyValueFile::bytes(const std::string& key) const {
    // A load failure leaves the default empty object, so every getter then answers nothing.
    auto object = load(path_).object;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    // Text that isn't canonical base64 also answers nothing.
    return base64::decode(it->get_ref<const std::string&>());
}

std::optional<std::vector<std::string>> KeyValueFile::stringArray(const std::string& key) const {
    auto object = load(path_).object;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> values;
    for (const auto& element : *it) {
        // One non-string element rejects the whole array; an empty array yields an empty vector.
        if (!element.is_string()) return std::nullopt;
        values.push_back(element.get<std::string>());
    }
    return values;
}

std::optional<bool> KeyValueFile::boolean(const std::string& key) const {
    auto object = load(path_).object;
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<std::string> KeyValueFile::string(const std::string& key) const {
    auto object = load(path_).object;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool KeyValueFile::contains(const std::string& key) const {
    return load(path_).object.contains(key);
}

bool KeyValueFile::setBytes(const std::string& key, const std::string& bytes) {
    // Stored as base64 text; operator[] replaces a value of any earlier type.
    return modify([&](json& o) { o[key] = base64::encode(bytes); });
}

bool KeyValueFile::setStringArray(const std::string& key, const std::vector<std::string>& values) {
    return modify([&](json& o) { o[key] = values; });
}

bool KeyValueFile::setBoolean(const std::string& key, bool value) {
    return modify([&](json& o) { o[key] = value; });
}

bool KeyValueFile::setString(const std::string& key, const std::string& value) {
    return modify([&](json& o) { o[key] = value; });
}

bool KeyValueFile::remove(const std::string& key) {
    // Erasing an absent key changes nothing, but the file is still rewritten.
    return modify([&](json& o) { o.erase(key); });
}

} // namespace quillhaven
