#include "ui/proxy_credentials_dialog.h"

#include <openssl/crypto.h>

#include <array>

#include "base/locale.h"
#include "base/logger.h"
#include "base/string_table.h"

namespace ui {
namespace {

struct Texts {
    const char* locale;
    const char* caption;
    const char* message;
    const char* user;
    const char* password;
    const char* ok;
    const char* cancel;
};

const std::array<Texts, 11> kTexts = {{
    {"en", "Proxy Authentication",
     "The proxy server requires a user name and password to connect to the Internet.", "&User name:",
     "&Password:", "OK", "Cancel"},
    {"de", "Proxy-Authentifizierung",
     "Der Proxyserver erfordert einen Benutzernamen und ein Kennwort für die Verbindung mit dem Internet.",
     "&Benutzername:", "&Kennwort:", "OK", "Abbrechen"},
    {"es", "Autenticación del proxy",
     "El servidor proxy requiere un nombre de usuario y una contraseña para conectarse a Internet.",
     "&Nombre de usuario:", "&Contraseña:", "Aceptar", "Cancelar"},
    {"fr", "Authentification du proxy",
     "Le serveur proxy demande un nom d'utilisateur et un mot de passe pour se connecter à Internet.",
     "&Nom d'utilisateur :", "&Mot de passe :", "OK", "Annuler"},
    {"it", "Autenticazione proxy",
     "Il server proxy richiede un nome utente e una password per connettersi a Internet.", "&Nome utente:",
     "&Password:", "OK", "Annulla"},
    {"ja", "プロキシ認証", "インターネットに接続するには、プロキシ サーバーのユーザー名とパスワードが必要です。",
     "ユーザー名(&U):", "パスワード(&P):", "OK", "キャンセル"},
    {"ko", "프록시 인증", "인터넷에 연결하려면 프록시 서버의 사용자 이름과 암호가 필요합니다.", "사용자 이름(&U):",
     "암호(&P):", "확인", "취소"},
    {"pt_BR", "Autenticação de proxy",
     "O servidor proxy exige um nome de usuário e uma senha para conectar-se à Internet.",
     "&Nome de usuário:", "&Senha:", "OK", "Cancelar"},
    {"sv", "Proxyautentisering",
     "Proxyservern kräver ett användarnamn och ett lösenord för att ansluta till Internet.",
     "&Användarnamn:", "&Lösenord:", "OK", "Avbryt"},
    {"zh_CN", "代理服务器身份验证", "代理服务器需要用户名和密码才能连接到 Internet。", "用户名(&U):",
     "密码(&P):", "确定", "取消"},
    {"zh_TW", "Proxy 驗證", "Proxy 伺服器需要使用者名稱和密碼才能連線到網際網路。", "使用者名稱(&U):",
     "密碼(&P):", "確定", "取消"},
}};

const Texts& textsFor(std::string_view locale) {
    for (const auto& t : kTexts) {
        if (locale == t.locale) return t;
    }
    // Not a short name: perhaps an alias of one.
    try {
        const Locale named = Locale::fromName(locale);
        if (named.name() != locale) return textsFor(named.name());
    } catch (const std::exception&) {
    }
    return kTexts[0];
}

void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

std::mutex gHostMutex;
ProxyCredentialsHost* gHost = nullptr;

}  // namespace

ProxyCredentialsTexts proxyCredentialsTexts(std::string_view locale) {
    const Texts& t = textsFor(locale);
    return {t.caption, t.message, t.user, t.password, t.ok, t.cancel};
}

std::vector<std::string> proxyCredentialsLanguages() {
    std::vector<std::string> out;
    for (const auto& t : kTexts) out.emplace_back(t.locale);
    return out;
}

void setProxyCredentialsHost(ProxyCredentialsHost* host) noexcept {
    std::lock_guard lock(gHostMutex);
    gHost = host;
}

ProxyCredentialsDialog::ProxyCredentialsDialog() : language_(StringResource::threadLanguage()) {}

ProxyCredentialsDialog::~ProxyCredentialsDialog() {
    wipe(user_);
    wipe(password_);
}

int ProxyCredentialsDialog::doModal() {
    ProxyCredentialsHost* host = nullptr;
    {
        std::lock_guard lock(gHostMutex);
        host = gHost;
    }
    if (host == nullptr) {
        KDS_INFO("No proxy credentials dialog: nobody to ask");
        return kIdCancel;
    }
    const int result = host->run(*this);
    if (result != kIdOk || user_.empty()) {
        wipe(user_);
        wipe(password_);
        return kIdCancel;
    }
    return kIdOk;
}

void ProxyCredentialsDialog::setCredentials(const std::string& user, const std::string& password) {
    wipe(user_);
    wipe(password_);
    user_ = user;
    password_ = password;
}

int RecordingProxyCredentialsHost::run(ProxyCredentialsDialog& dialog) {
    std::lock_guard lock(mutex_);
    shown_.push_back(dialog.language());
    if (answers_.empty()) return kIdCancel;
    Answer answer = std::move(answers_.front());
    answers_.erase(answers_.begin());
    if (!answer.ok) return kIdCancel;
    dialog.setCredentials(answer.user, answer.password);
    wipe(answer.password);
    return kIdOk;
}

void RecordingProxyCredentialsHost::answerNext(const std::string& user, const std::string& password) {
    std::lock_guard lock(mutex_);
    answers_.push_back({true, user, password});
}

void RecordingProxyCredentialsHost::cancelNext() {
    std::lock_guard lock(mutex_);
    answers_.push_back({false, {}, {}});
}

std::vector<std::string> RecordingProxyCredentialsHost::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

}  // namespace ui
