// The download window and the connection-error dialog in the eleven
// languages of the program.

#include <array>

#include "base/locale.h"
#include "base/string_table.h"
#include "ui/download_dialog.h"

namespace ui {
namespace {

struct Texts {
    const char* locale;
    const char* caption;
    const char* heading;
    const char* productLine1;
    const char* productLine2;
    const char* visitUs;  // followed by the site's name as the link
    const char* retry;
    const char* cancel;
};

const std::array<Texts, 11> kTexts = {{
    {"en", "Downloading Kova Installer", "Downloading Installer",
     "Kova runs your applications safely on any computer.",
     "The installation starts as soon as the download is complete.", "Visit us at", "&Retry",
     "Cancel"},
    {"de", "Kova-Installationsprogramm wird heruntergeladen", "Installationsprogramm wird heruntergeladen",
     "Kova führt Ihre Anwendungen sicher auf jedem Computer aus.",
     "Die Installation beginnt, sobald der Download abgeschlossen ist.", "Besuchen Sie uns unter",
     "&Wiederholen", "Abbrechen"},
    {"es", "Descargando el instalador de Kova", "Descargando el instalador",
     "Kova ejecuta sus aplicaciones de forma segura en cualquier equipo.",
     "La instalación comenzará en cuanto finalice la descarga.", "Visítenos en", "&Reintentar",
     "Cancelar"},
    {"fr", "Téléchargement du programme d'installation de Kova",
     "Téléchargement du programme d'installation",
     "Kova exécute vos applications en toute sécurité sur n'importe quel ordinateur.",
     "L'installation commence dès la fin du téléchargement.", "Rendez-nous visite sur",
     "&Réessayer", "Annuler"},
    {"it", "Download del programma di installazione di Kova",
     "Download del programma di installazione in corso",
     "Kova esegue le applicazioni in modo sicuro su qualsiasi computer.",
     "L'installazione inizierà al termine del download.", "Visitateci all'indirizzo", "&Riprova",
     "Annulla"},
    {"ja", "Kova インストーラをダウンロードしています", "インストーラをダウンロードしています",
     "Kova はどのコンピュータでもアプリケーションを安全に実行します。",
     "ダウンロードが完了するとインストールが始まります。", "詳しくは次のサイトへ:", "再試行(&R)",
     "キャンセル"},
    {"ko", "Kova 설치 프로그램 다운로드 중", "설치 프로그램 다운로드 중",
     "Kova는 어떤 컴퓨터에서나 응용 프로그램을 안전하게 실행합니다.",
     "다운로드가 완료되면 설치가 시작됩니다.", "방문하기:", "다시 시도(&R)", "취소"},
    {"pt_BR", "Fazendo download do instalador do Kova", "Fazendo download do instalador",
     "O Kova executa seus aplicativos com segurança em qualquer computador.",
     "A instalação começará assim que o download for concluído.", "Visite-nos em",
     "&Tentar novamente", "Cancelar"},
    {"sv", "Hämtar installationsprogrammet för Kova", "Hämtar installationsprogrammet",
     "Kova kör dina program säkert på alla datorer.",
     "Installationen startar så snart hämtningen är klar.", "Besök oss på", "&Försök igen",
     "Avbryt"},
    {"zh_CN", "正在下载 Kova 安装程序", "正在下载安装程序", "Kova 可在任何计算机上安全地运行您的应用程序。",
     "下载完成后将立即开始安装。", "欢迎访问", "重试(&R)", "取消"},
    {"zh_TW", "正在下載 Kova 安裝程式", "正在下載安裝程式", "Kova 可在任何電腦上安全地執行您的應用程式。",
     "下載完成後將立即開始安裝。", "歡迎造訪", "重試(&R)", "取消"},
}};

const Texts& textsFor(std::string_view locale) {
    for (const auto& t : kTexts) {
        if (locale == t.locale) {
            return t;
        }
    }
    // Not a short name: perhaps an alias of one.
    try {
        const Locale named = Locale::fromName(locale);
        if (named.name() != locale) {
            return textsFor(named.name());
        }
    } catch (const std::exception&) {
    }
    return kTexts[0];
}

}  // namespace

DownloadWindowTexts downloadWindowTexts(std::string_view locale) {
    const Texts& t = textsFor(locale);
    return {t.caption, t.heading, t.productLine1, t.productLine2,
            std::string(t.visitUs) + " <l>" + vendorSiteName() + "</l>"};
}

ErrorHelpTexts errorHelpTexts(std::string_view locale) {
    const Texts& t = textsFor(locale);
    // The caption is the program's error caption (string 2004).
    return {StringResource::string(2004, locale), t.retry, t.cancel};
}

std::vector<std::string> downloadWindowLanguages() {
    std::vector<std::string> out;
    for (const auto& t : kTexts) {
        out.emplace_back(t.locale);
    }
    return out;
}

}  // namespace ui
