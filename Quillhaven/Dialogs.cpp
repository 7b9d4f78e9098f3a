/*
 * Supplies the application's standard modal prompts: delete confirmation, saving an untested
 * connection, picking an SSH key file, entering a key passphrase and picking a sync folder. Each
 * function blocks in exec and turns the user's answer into a plain result: a bool, an empty string
 * on cancel, or nullopt. Dialogs::standard bundles them into one Dialogs value.
 */
#include "AppContext.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillhaven {

// Returns true only when Delete was clicked; closing the box any other way returns false.
static bool confirmDelete(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::NoButton, parent);
    auto* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    auto* remove = box.addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    // Return and Escape both keep the connection: deleting takes a deliberate click.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    // Without this, Delete could become the default button once it has focus, and Return would
    // then delete.
    remove->setAutoDefault(false);
    box.exec();
    return box.clickedButton() == remove;
}

// Same pattern: true only for an explicit "Save Anyway" click.
static bool confirmSaveUntested(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Save Connection"), text,
                    QMessageBox::NoButton, parent);
    auto* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    auto* save = box.addButton(QStringLiteral("Save Anyway"), QMessageBox::AcceptRole);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    save->setAutoDefault(false);
    box.exec();
    return box.clickedButton() == save;
}

static QString chooseKeyFile(QWidget* parent) {
    QFileDialog dialog(parent, QStringLiteral("Select SSH Key"), QDir::home().filePath(".ssh"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Hidden is included so the dot-files in ~/.ssh are listed; a cancel or empty selection
    // returns an empty string.
    dialog.setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

// nullopt means cancelled; an empty string means Unlock was pressed with an empty field.
static std::optional<QString> askPassphrase(QWidget* parent, const QString& informative) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("SSH Key Passphrase"),
                    QStringLiteral("SSH Key Passphrase"), QMessageBox::NoButton, parent);
    box.setInformativeText(informative);
    auto* unlock = box.addButton(QStringLiteral("Unlock"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(unlock);
    auto* field = new QLineEdit(&box);
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(QStringLiteral("Passphrase"));
    field->setMinimumWidth(256);
    // QMessageBox has no accessory slot: the field goes under the texts.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addWidget(field, grid->rowCount(), 1, 1, grid->columnCount() - 1);
    // Queued, so focus is set only after exec has shown the box; the field then gets focus instead
    // of the default button.
    QMetaObject::invokeMethod(field, qOverload<>(&QWidget::setFocus), Qt::QueuedConnection);
    box.exec();
    if (box.clickedButton() != unlock) return std::nullopt;
    return field->text();
}

static QString chooseFolder(QWidget* parent, const QString& start) {
    // An empty start opens at the home folder; a cancel returns an empty string.
    return QFileDialog::getExistingDirectory(parent, QStringLiteral("Sync Folder"),
                                             start.isEmpty() ? QDir::homePath() : start);
}

Dialogs Dialogs::standard() {
    // Positional aggregate initialisation, so the order must follow the member order of Dialogs.
    return Dialogs{quillhaven::confirmDelete, quillhaven::chooseKeyFile, quillhaven::askPassphrase,
                   quillhaven::chooseFolder, quillhaven::confirmSaveUntested};
}

} // namespace quillhaven
