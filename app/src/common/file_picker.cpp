/*
 * Builds the image choice on the open-file chooser that subclasses supply.
 */
#include "common/file_picker.h"

namespace nuvora {

QCoro::Task<std::optional<QString>> FilePicker::pickImage(QString title) {
    return pickOpenFile(std::move(title), {QStringLiteral("Images (*.png *.jpg *.jpeg *.webp *.gif *.bmp)")});
}

} // namespace nuvora
