#pragma once

#include "model/CopyStatement.h"
#include "model/InterceptResult.h"
#include "model/StatementTranslation.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillhaven {

class Backend;

// The rules a session applies to every statement. `check` answers a statement
// locally (nothing = not intercepted); `rewrite` turns PostgreSQL text into SQLite text.
// Neither may throw. The front end does not know the rules themselves: whoever builds
// the server hands them in (the translation layer provides the real ones).
struct StatementHooks {
    std::function<std::optional<InterceptResult>(const std::string& sql,
                                                 const std::shared_ptr<Backend>& backend)>
        check;
    std::function<std::string(const std::string& sql)> rewrite;
    // Whether a statement only reads (decides what a read-only server runs). When absent the
    // session tells by the statement's first word.
    std::function<bool(const std::string& sql)> isReadOnly;
    // The declared types of a query's result columns, in order, as the schema tells them
    // (nothing for a column it cannot type); nothing when unknown. When absent, or where it
    // says nothing, a column is typed by its values.
    std::function<std::optional<std::vector<std::optional<ColumnDef>>>(
        const std::string& sql, const std::shared_ptr<Backend>& backend)>
        resultTypes;
    // The types of a statement's first `count` parameters that its text implies (the column
    // a parameter is compared with or assigned to), 0 where it implies none. When absent,
    // only casts type a parameter the client left open.
    std::function<std::vector<std::int32_t>(const std::string& sql, std::size_t count,
                                            const std::shared_ptr<Backend>& backend)>
        parameterTypes;
    // The statement as the backend runs it, with its result columns' names and types, or why
    // it cannot run faithfully. When present it replaces `rewrite` and `resultTypes`; Describe and
    // Execute both answer the types it gives. Must not throw.
    std::function<StatementTranslation(const std::string& sql,
                                       const std::shared_ptr<Backend>& backend)>
        translate;
    // The COPY statement the text is, read by PostgreSQL's grammar; nothing when it is not
    // one. When absent, COPY reaches the backend as any other text does.
    std::function<std::optional<CopyStatement>(const std::string& sql)> copy;

    // Applies a setting the client gave at startup (a startup parameter or a `-c name=value`
    // of `options`) to the current SessionContext; the error when the value is refused. When
    // absent the values are kept as given.
    std::function<std::optional<InterceptError>(const std::string& name, const std::string& value)>
        startupSetting;

    // PostgreSQL's error for a statement the database refused with `message` (SQLite's words),
    // with the fields PostgreSQL sends; nothing to keep the database's words. When absent the
    // database's words stand. Must not throw.
    std::function<std::optional<InterceptError>(const std::string& sql, const std::string& message,
                                                const std::shared_ptr<Backend>& backend)>
        explainFailure;

    // Intercepts nothing and rewrites nothing.
    static StatementHooks passthrough() {
        return {[](const std::string&, const std::shared_ptr<Backend>&) {
                    return std::optional<InterceptResult>{};
                },
                [](const std::string& sql) { return sql; },
                {},
                {},
                {},
                {},
                {},
                {},
                {}};
    }
};

} // namespace quillhaven
