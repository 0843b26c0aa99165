#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

namespace nuvora {

// The system's file chooser. Both calls answer the chosen path, or nothing when
// the user cancels; they never block the event loop while the chooser is open.
class FilePicker {
public:
    virtual ~FilePicker() = default;
    // An existing file to read; `nameFilters` as "Images (*.png *.jpg)".
    virtual QCoro::Task<std::optional<QString>> pickOpenFile(QString title, QStringList nameFilters) = 0;
    // A place to write, proposing `suggestedName` in the documents folder.
    virtual QCoro::Task<std::optional<QString>> pickSaveFile(QString title, QString suggestedName,
                                                             QStringList nameFilters) = 0;
    // An image to read (png, jpg, jpeg, webp, gif, bmp).
    QCoro::Task<std::optional<QString>> pickImage(QString title);
};

} // namespace nuvora
