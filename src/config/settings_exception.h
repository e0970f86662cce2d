#pragma once
// Failures of the settings library. Every failure carries one status code;
// the library's function table hands the code to its caller.

#include <stdexcept>
#include <string>

namespace settings {

// Status codes shared by the text layer, the model and the install options.
namespace status {
inline constexpr int Ok = 0;
inline constexpr int Unexpected = 200;
inline constexpr int NullArgument = 300;   // also: "entry accepted" in the parser protocol
inline constexpr int EntryAccepted = 300;
inline constexpr int KeyWithoutValue = 301;
inline constexpr int EmptyKey = 302;
inline constexpr int InvalidKey = 303;
inline constexpr int InvalidValue = 304;
inline constexpr int InvalidComment = 305;
inline constexpr int WriteFailed = 306;
inline constexpr int ReadFailed = 307;
inline constexpr int PathTooLong = 310;
inline constexpr int PathInvalid = 311;
inline constexpr int PathNotUtf8 = 312;
inline constexpr int ParseErrors = 313;
inline constexpr int TextNotUtf8 = 314;
inline constexpr int FileTooLarge = 315;
// Reported by the install options for bad command-line switches.
inline constexpr int SwitchErrors = 3090;
}  // namespace status

class Exception : public std::runtime_error {
public:
    explicit Exception(int code);
    Exception(int code, const std::string& detail);
    int code() const noexcept { return code_; }

private:
    int code_;
};

}  // namespace settings

namespace settings_impl {

// The exception fixed to one code.
template <int N>
class ExceptionCode : public settings::Exception {
public:
    ExceptionCode() : settings::Exception(N) {}
    explicit ExceptionCode(const std::string& detail) : settings::Exception(N, detail) {}
};

using KeyWithoutValueError = ExceptionCode<301>;
using ConversionError = ExceptionCode<302>;
using MissingKeyError = ExceptionCode<303>;

}  // namespace settings_impl
