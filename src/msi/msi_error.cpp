#include "msi/msi_error.h"

#include <memory>

#include "base/logger.h"
#include "machine/installer_service.h"

namespace msi {

namespace {

std::string trimmed(std::string_view text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

std::string makeMessage(unsigned code, std::string_view context) {
    std::string detail = "MSI error [" + std::to_string(code) + "]";
    std::unique_ptr<machine::msi::MessageTable> table;
    machine::msi::UINT loadError = 0;
    if (machine::msi::openMessageTable(table, loadError) && table) {
        std::string text;
        if (const machine::msi::UINT rc = table->text(code, text); rc == machine::msi::kSuccess) {
            detail += '(';
            detail += trimmed(text);
            detail += ')';
        } else {
            KDS_ERROR("LoadString(msimsg.dll, " << code << ") failed with " << systemErrorText(rc));
        }
    } else {
        KDS_ERROR("LoadLibraryExW(msimsg.dll) failed with " << systemErrorText(loadError));
    }
    std::string head = trimmed(context);
    if (head.empty()) {
        return detail;
    }
    const char last = head.back();
    head += std::string_view(";.,:!?").find(last) != std::string_view::npos ? " " : ". ";
    head += detail;
    return head;
}

void throwError(unsigned code, std::string_view context, const SourceLocation& where) {
    throw KdsError<Error>(Error(code, makeMessage(code, context)), where);
}

void handleMsiStatus(const std::string& context, unsigned status) {
    switch (status) {
        case code::Success:
            KDS_INFO(context << "succeeded");
            return;
        case code::RebootInitiated:
        case code::RebootRequired:
            KDS_INFO(context << "succeeded"
                             << " [" << status << "]");
            return;
        default:
            KDS_THROW_MSI(status, context + "failed");
    }
}

}  // namespace msi
