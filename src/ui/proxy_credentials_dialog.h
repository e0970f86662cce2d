#pragma once
// The small dialog that asks for the user name and password a proxy wants
// (it answered 407), in the eleven languages of the program, shown through
// a host interface: the GTK one in gtk_proxy_credentials_dialog.h, a
// scripted one in tests. The dialog only carries what the user typed; it
// never logs or stores it, and wipes the password when it goes away.
// Without a host nobody can answer: Cancel.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ui/download_dialog.h"

namespace ui {

struct ProxyCredentialsTexts {
    std::string caption;
    std::string message;
    std::string user;      // label; "&" marks the access key
    std::string password;  // label; "&" marks the access key
    std::string ok;
    std::string cancel;
};
// English for a language the program does not have.
ProxyCredentialsTexts proxyCredentialsTexts(std::string_view locale);
// "en", "de", ..., "zh_TW".
std::vector<std::string> proxyCredentialsLanguages();

class ProxyCredentialsDialog {
public:
    // The dialog speaks the language of the thread that creates it.
    ProxyCredentialsDialog();
    ~ProxyCredentialsDialog();
    ProxyCredentialsDialog(const ProxyCredentialsDialog&) = delete;
    ProxyCredentialsDialog& operator=(const ProxyCredentialsDialog&) = delete;

    // Through the installed host: kIdOk when the user gave a user name and
    // confirmed, else kIdCancel (an empty user name is no answer).
    int doModal();

    const std::string& language() const { return language_; }
    ProxyCredentialsTexts texts() const { return proxyCredentialsTexts(language_); }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

    // --- For hosts: what the user typed when confirming.
    void setCredentials(const std::string& user, const std::string& password);

private:
    std::string language_;
    std::string user_;
    std::string password_;
};

class ProxyCredentialsHost {
public:
    virtual ~ProxyCredentialsHost() = default;
    // Runs the dialog modally; kIdOk (after setCredentials) or kIdCancel.
    virtual int run(ProxyCredentialsDialog& dialog) = 0;
};
// Installs the process's host (null: none). The caller keeps it alive.
void setProxyCredentialsHost(ProxyCredentialsHost* host) noexcept;

// Answers from a script, in order (then Cancel), and records the language
// of each dialog shown.
class RecordingProxyCredentialsHost : public ProxyCredentialsHost {
public:
    int run(ProxyCredentialsDialog& dialog) override;
    void answerNext(const std::string& user, const std::string& password);
    void cancelNext();
    std::vector<std::string> shown() const;

private:
    struct Answer {
        bool ok;
        std::string user;
        std::string password;
    };
    mutable std::mutex mutex_;
    std::vector<std::string> shown_;
    std::vector<Answer> answers_;
};

}  // namespace ui
