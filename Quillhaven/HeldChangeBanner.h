#pragma once

#include "model/Connection.h"

#include <QWidget>
#include <functional>

namespace quillhaven {

// The notice on a connection whose synced copy points it somewhere else: what would change,
// and Accept / Reject. Until the user accepts, the connection keeps its settings here.
class HeldChangeBanner : public QWidget {
    Q_OBJECT
public:
    HeldChangeBanner(const Connection& here, const Connection& synced,
                     std::function<void()> onAccept, std::function<void()> onReject,
                     QWidget* parent = nullptr);
};

} // namespace quillhaven
