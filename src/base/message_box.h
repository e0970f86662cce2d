#pragma once
// Message boxes behind an interface: the UI installs a real backend, tests a
// recorder; with no backend the text goes to the log and the default button
// is the answer, so a run without a display never blocks.

#include <mutex>
#include <string>
#include <vector>

namespace mb {
// Buttons, icons and default button, as the Windows flags combine them.
inline constexpr unsigned Ok = 0x0;
inline constexpr unsigned OkCancel = 0x1;
inline constexpr unsigned YesNo = 0x4;
inline constexpr unsigned IconError = 0x10;
inline constexpr unsigned IconQuestion = 0x20;
inline constexpr unsigned IconWarning = 0x30;
inline constexpr unsigned IconInformation = 0x40;
inline constexpr unsigned DefButton2 = 0x100;
inline constexpr unsigned TaskModal = 0x2000;
inline constexpr unsigned ButtonMask = 0xF;
// Results.
inline constexpr int IdOk = 1;
inline constexpr int IdCancel = 2;
inline constexpr int IdYes = 6;
inline constexpr int IdNo = 7;
}  // namespace mb

class MessageBoxHost {
public:
    virtual ~MessageBoxHost() = default;
    // Shows the box and returns the button pressed (mb::Id*), or 0 when the
    // box could not be shown. `language`: the string-table language of the
    // text, which the buttons speak too.
    virtual int show(const std::string& text, const std::string& caption, unsigned flags,
                     const std::string& language) = 0;
};

// The answer a box gives when nobody can press a button.
int defaultMessageBoxAnswer(unsigned flags) noexcept;

// Installs the process's backend (null: back to the log-only one). The
// caller keeps it alive while installed.
void setMessageBoxHost(MessageBoxHost* host) noexcept;
// The box in the calling thread's string-table language.
int showMessageBox(const std::string& text, const std::string& caption, unsigned flags);

// Records every box and answers from a script (then the default answer).
class RecordingMessageBoxHost : public MessageBoxHost {
public:
    struct Shown {
        std::string text;
        std::string caption;
        unsigned flags;
        std::string language;
    };
    int show(const std::string& text, const std::string& caption, unsigned flags,
             const std::string& language) override;
    void answerNext(int result);
    std::vector<Shown> shown() const;

private:
    mutable std::mutex mutex_;
    std::vector<Shown> shown_;
    std::vector<int> answers_;
};
