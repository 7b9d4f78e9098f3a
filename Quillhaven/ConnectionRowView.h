#pragma once

#include "AppContext.h"
#include "model/Connection.h"
#include "runtime/ConnectionState.h"
#include "support/Signal.h"

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QMenu;
class QToolButton;
class QVariantAnimation;

namespace quillhaven {

class StatusDot;

// One row of the list page: what the connection is and how it is doing, a start/stop
// button, the everyday actions in a context menu, a short confirmation over the row and an
// error banner below it.
class ConnectionRowView : public QWidget {
    Q_OBJECT
public:
    ConnectionRowView(std::shared_ptr<AppContext> context, Connection connection,
                      std::function<void()> onSelect, std::shared_ptr<ConnectionState> state,
                      QWidget* parent = nullptr);

    const Connection& connection() const { return connection_; }
    // The synced change waiting for the user when the row was built.
    const std::optional<Connection>& heldChange() const { return heldChange_; }
    // The context menu as it would open now.
    QMenu* buildContextMenu(QWidget* parent);
    std::optional<QString> contextFeedback() const { return contextFeedback_; }
    bool isErrorBannerVisible() const;
    QToolButton* toggleButton() const { return toggle_; }
    QToolButton* bannerCloseButton() const { return bannerClose_; }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool isRunning() const;
    void refresh();
    void statusChanged();
    void setContextFeedback(std::optional<QString> text);
    void setShowErrorBanner(bool show);
    void placeFeedback();

    std::shared_ptr<AppContext> context_;
    Connection connection_;
    std::optional<Connection> heldChange_;
    std::function<void()> onSelect_;
    std::shared_ptr<ConnectionState> state_;
    Subscription stateSubscription_;
    std::optional<QString> contextFeedback_;
    bool showErrorBanner_ = false;
    ConnectionStatus lastStatus_;
    int feedbackGeneration_ = 0;

    QWidget* rowArea_ = nullptr;
    StatusDot* dot_ = nullptr;
    QToolButton* toggle_ = nullptr;
    QLabel* feedback_ = nullptr;
    QWidget* banner_ = nullptr;
    QLabel* bannerText_ = nullptr;
    QToolButton* bannerClose_ = nullptr;
};

// The coloured status dot with its glow; it pulses while the connection is connecting.
class StatusDot : public QWidget {
public:
    explicit StatusDot(QWidget* parent = nullptr);
    void setStatus(ConnectionStatus status);
    bool isPulsing() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ConnectionStatus status_ = ConnectionStatus::stopped;
    QVariantAnimation* pulse_;
    double phase_ = 0; // 0 = at rest, 1 = 1.3 times the size at 60 % opacity
};

} // namespace quillhaven
