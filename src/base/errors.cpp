#include "base/errors.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>

#include "base/logger.h"
#include "base/platform.h"

namespace {

struct MessageEntry {
    unsigned long code;
    const char* text;
};

// The system's English message texts, with the line break FormatMessage
// leaves behind them.
constexpr MessageEntry kMessages[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {13, "The data is invalid.\r\n"},
    {14, "Not enough memory resources are available to complete this operation.\r\n"},
    {15, "The system cannot find the drive specified.\r\n"},
    {17, "The system cannot move the file to a different disk drive.\r\n"},
    {18, "There are no more files.\r\n"},
    {19, "The media is write protected.\r\n"},
    {21, "The device is not ready.\r\n"},
    {23, "Data error (cyclic redundancy check).\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {33, "The process cannot access the file because another process has locked a portion of the "
         "file.\r\n"},
    {38, "Reached the end of the file.\r\n"},
    {39, "The disk is full.\r\n"},
    {50, "The request is not supported.\r\n"},
    {80, "The file exists.\r\n"},
    {82, "The directory or file cannot be created.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {109, "The pipe has been ended.\r\n"},
    {110, "The system cannot open the device or file specified.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {120, "This function is not supported on this system.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, "The specified module could not be found.\r\n"},
    {127, "The specified procedure could not be found.\r\n"},
    {145, "The directory is not empty.\r\n"},
    {161, "The specified path is invalid.\r\n"},
    {170, "The requested resource is in use.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {206, "The filename or extension is too long.\r\n"},
    {234, "More data is available.\r\n"},
    {258, "The wait operation timed out.\r\n"},
    {259, "No more data is available.\r\n"},
    {267, "The directory name is invalid.\r\n"},
    {995, "The I/O operation has been aborted because of either a thread exit or an application "
          "request.\r\n"},
    {1009, "The configuration registry database is corrupt.\r\n"},
    {1010, "The configuration registry key is invalid.\r\n"},
    {1011, "The configuration registry key could not be opened.\r\n"},
    {1012, "The configuration registry key could not be read.\r\n"},
    {1013, "The configuration registry key could not be written.\r\n"},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1155, "No application is associated with the specified file for this operation.\r\n"},
    {1168, "Element not found.\r\n"},
    {1223, "The operation was canceled by the user.\r\n"},
    {1314, "A required privilege is not held by the client.\r\n"},
    {1392, "The file or directory is corrupted and unreadable.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {1601, "The Windows Installer Service could not be accessed. This can occur if the Windows "
           "Installer is not correctly installed. Contact your support personnel for "
           "assistance.\r\n"},
    {1602, "User cancelled installation.\r\n"},
    {1603, "Fatal error during installation.\r\n"},
    {1605, "This action is only valid for products that are currently installed.\r\n"},
    {1618, "Another installation is already in progress. Complete that installation before "
           "proceeding with this install.\r\n"},
    {1619, "This installation package could not be opened. Verify that the package exists and "
           "that you can access it, or contact the application vendor to verify that this is a "
           "valid Windows Installer package.\r\n"},
    {1620, "This installation package could not be opened. Contact the application vendor to "
           "verify that this is a valid Windows Installer package.\r\n"},
    {1638, "Another version of this product is already installed. Installation of this version "
           "cannot continue. To configure or remove the existing version of this product, use "
           "Add/Remove Programs on the Control Panel.\r\n"},
    {1641, "The requested operation completed successfully. The system will be restarted so the "
           "changes can take effect.\r\n"},
    {3010, "The requested operation is successful. Changes will not be effective until the "
           "system is rebooted.\r\n"},
    {12002, "The operation timed out\r\n"},
    {12005, "The URL is invalid\r\n"},
    {12007, "The server name or address could not be resolved\r\n"},
    {12017, "The operation was canceled\r\n"},
    {12029, "A connection with the server could not be established\r\n"},
    {12030, "The connection with the server was terminated abnormally\r\n"},
    {12152, "The server returned an invalid or unrecognized response\r\n"},
    {12175, "A security error occurred\r\n"},
};

thread_local std::string tlsComErrorInfo;

std::string trimRight(std::string_view s) {
    const auto end = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1));
}

std::string trimBoth(std::string_view s) {
    const auto begin = s.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string_view::npos) {
        return {};
    }
    return trimRight(s.substr(begin));
}

}  // namespace

std::string decorateMessage(const SourceLocation& where, std::string_view message) {
    std::string out(where.fileName());
    out += '(';
    out += std::to_string(where.line);
    out += ") at ";
    out += where.function;
    out += "(): ";
    out += message;
    return out;
}

std::string cleanSystemMessage(std::string_view raw) {
    std::string text(raw);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 32) {
            c = ' ';
        }
    }
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.back());
        if (c < 32 || c == 127 || c == ' ' || c == '.') {
            text.pop_back();
        } else {
            break;
        }
    }
    return text;
}

std::string systemErrorDescription(unsigned long code, ModuleHandle /*module*/) {
    // Modules carry no message tables here: every text comes from the
    // system table, as FORMAT_MESSAGE_FROM_SYSTEM would find it.
    const auto* it = std::find_if(std::begin(kMessages), std::end(kMessages),
                                  [code](const MessageEntry& e) { return e.code == code; });
    if (it == std::end(kMessages)) {
        return "No description available";
    }
    return cleanSystemMessage(it->text);
}

std::string systemErrorText(unsigned long code, ModuleHandle module) {
    return "system error " + std::to_string(code) + " (" + systemErrorDescription(code, module) +
           ")";
}

std::string comErrorText(std::int32_t hr) {
    const auto value = static_cast<std::uint32_t>(hr);
    const std::uint32_t facility = (value >> 16) & 0x1FFF;
    const unsigned long code = facility == 7 ? (value & 0xFFFF) : value;
    char head[32];
    std::snprintf(head, sizeof head, "COM error 0x%08X", value);
    return std::string(head) + " (" + systemErrorDescription(code) + ")";
}

SysError::SysError(std::string_view context, unsigned long code, const char* kind,
                   const void* apiFunction)
    : std::runtime_error([&] {
          std::string codePart = std::string(kind != nullptr ? kind : "Some error") + " [" +
                                 std::to_string(code) + "]";
          if (apiFunction != nullptr) {
              if (ModuleHandle module = moduleOfAddress(apiFunction); module != nullptr) {
                  // Appended piecewise: g++ 12 at -O3 warns falsely on "(" + string.
                  codePart += '(';
                  codePart += systemErrorText(code, module);
                  codePart += ')';
              } else if (Logger::instance().threshold() <= LogLevel::Warning) {
                  std::ostringstream s;
                  s << "GetModuleHandleEx() failed for " << apiFunction << " address.";
                  Logger::instance().log(LogLevel::Warning, KDS_HERE, s.str());
              }
          }
          std::string head = trimRight(context);
          std::string tail = trimBoth(codePart);
          if (head.empty()) {
              return tail;
          }
          const char last = head.back();
          const bool punct = std::string_view(";.,:!?").find(last) != std::string_view::npos;
          head += punct ? " " : ". ";
          head += tail;
          return head;
      }()),
      code_(code) {}

ComError::ComError(std::string_view context, std::int32_t hr)
    : std::runtime_error([&] {
          std::string m = std::string(context) + ": " + comErrorText(hr);
          if (std::string info = takeComErrorInfo(); !info.empty()) {
              m += " - " + info;
          }
          return m;
      }()),
      hr_(hr) {}

void setComErrorInfo(std::string description) { tlsComErrorInfo = std::move(description); }

std::string takeComErrorInfo() { return std::exchange(tlsComErrorInfo, std::string()); }
