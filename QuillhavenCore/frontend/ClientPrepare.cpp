// PREPARE, EXECUTE and DEALLOCATE written as SQL (pg_dump prepares its per-table catalog
// queries this way). EXECUTE puts its arguments in place of $1, $2, ..., each cast to the
// type PREPARE declared for it, and the statement then runs as any other.

#include "frontend/BindParameters.h"
#include "frontend/ClientConnection.h"
#include "frontend/PGError.h"
#include "frontend/PreparedCommand.h"

namespace quillhaven {

std::string ClientConnection::prepareOrDeallocate(const PreparedCommand& command) {
    if (command.kind == PreparedCommand::Kind::prepare) {
        if (statements_.count(command.name))
            throw PGError("42P05", "prepared statement \"" + command.name + "\" already exists");
        PreparedStatement statement;
        statement.sql = command.body;
        statement.typeNames = command.parts;
        statement.parameterCount =
            std::max(command.parts.size(), BindParameters::highestParameter(command.body));
        statement.parameterTypes.assign(statement.parameterCount, 0);
        statements_[command.name] = std::move(statement);
        return "PREPARE";
    }
    if (command.name.empty()) {
        // DEALLOCATE ALL: the protocol's unnamed statement is not SQL's to drop.
        for (auto it = statements_.begin(); it != statements_.end();)
            it = it->first.empty() ? std::next(it) : statements_.erase(it);
        return "DEALLOCATE ALL";
    }
    if (!statements_.erase(command.name))
        throw PGError("26000", "prepared statement \"" + command.name + "\" does not exist");
    return "DEALLOCATE";
}

std::string ClientConnection::executeText(const PreparedCommand& command) {
    auto found = statements_.find(command.name);
    if (found == statements_.end() || command.name.empty())
        throw PGError("26000", "prepared statement \"" + command.name + "\" does not exist");
    const PreparedStatement& statement = found->second;
    if (command.parts.size() != statement.parameterCount)
        throw PGError("42601",
                      "wrong number of parameters for prepared statement \"" + command.name + "\"");
    std::vector<std::string> arguments;
    for (std::size_t k = 0; k < command.parts.size(); ++k) {
        const std::string& type = k < statement.typeNames.size() ? statement.typeNames[k] : "";
        arguments.push_back(type.empty() ? "(" + command.parts[k] + ")"
                                         : "CAST((" + command.parts[k] + ") AS " + type + ")");
    }
    return BindParameters::substitute(statement.sql, arguments);
}

} // namespace quillhaven
