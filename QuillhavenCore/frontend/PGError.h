#pragma once

#include "model/InterceptResult.h"
#include "support/Error.h"

#include <string>

namespace quillhaven {

// An error the session answers with its own SQLSTATE, as PostgreSQL words it. A fatal one
// ends the session after the answer (the client's messages can no longer be trusted).
class PGError : public Error {
public:
    PGError(std::string sqlState, const std::string& message, bool fatal = false)
        : Error(message), sqlState_(std::move(sqlState)), fatal_(fatal) {}

    const std::string& sqlState() const { return sqlState_; }
    bool fatal() const { return fatal_; }
    // Where the error happened, as the ErrorResponse's CONTEXT says it ("COPY items, line 3").
    const std::string& context() const { return context_; }
    PGError& withContext(std::string context) {
        context_ = std::move(context);
        return *this;
    }

    // DETAIL, the object at fault and the position, where PostgreSQL would send them.
    const ErrorFields& fields() const { return fields_; }
    PGError& withFields(ErrorFields fields) {
        fields_ = std::move(fields);
        return *this;
    }

    static PGError protocolViolation(const std::string& message) {
        return PGError("08P01", message, true);
    }

private:
    std::string sqlState_;
    bool fatal_;
    std::string context_;
    ErrorFields fields_;
};

// Throws 22021 naming the first bytes that are not UTF-8, as PostgreSQL reports them.
void requireUTF8(std::string_view bytes);

} // namespace quillhaven
