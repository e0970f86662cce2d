#include "base/string_table_data.h"

namespace string_tables {
namespace {

const Entry kEntries[] = {
    {118, "Kova-Installation läuft"},
    {119,
     "Eine andere Kova-Installation wird gerade ausgeführt. \nSie müssen diese Installation abschließen, "
     "bevor \nSie dieses Installationsprogramm ausführen können."},
    {120,
     "Kova %s erfordert eine neuere Windows-Version. Sie können die Installation fortsetzen. Damit Kova jedoch wie vorgesehen funktioniert, empfehlen wir, das Betriebssystem Ihres Computers zu aktualisieren. Weitere Informationen finden Sie unter " KOVA_SYSTEM_REQUIREMENTS_URL "."},
    {2003,
     "Syntax: %s {[/h]|[/installurl=URL der Konfigurationsdatei oder MSI-Datei] [/lang=Sprach-ID]} "
     "[/s] [Befehlszeilenoptionen für das MSI-Installationsprogramm] "},
    {2004, "Fehler - Kova-Installationsprogramm"},
    {2005, "%s konnte nicht für die Installation heruntergeladen werden."},
    {2006, "Warnung - Kova-Installationsprogramm"},
    {2007, "Geschätzte Restzeit: %d Stunden %d Min. %.0f Sek."},
    {2008, "Geschätzte Restzeit: %d Stunde %d Min. %.0f Sek."},
    {2009, "Geschätzte Restzeit: %d Min. %.0f Sek."},
    {2010, "Geschätzte Restzeit: %.0f Sek."},
    {2022,
     "\nBitte beheben Sie diese Probleme, bevor Sie dieses Produkt erneut installieren."},
    {2024,
     "Auf diesem Computer ist nicht genügend Speicherplatz vorhanden, um dieses Produkt zu installieren.\n"
     "\n"},
    {2029,
     "Mit den aktuellen Einstellungen der Internetverbindung kann das Installationsprogramm nicht "
     "fortfahren. Weitere Informationen finden Sie auf der folgenden Website."},
    {2034, KOVA_DOWNLOAD_HELP_URL},
    {2047,
     "Diese Version von Kova kann nicht erneut installiert werden. Deinstallieren Sie die derzeit "
     "auf Ihrem System vorhandene Version (Static=1), und versuchen Sie es erneut."},
    {2048,
     "Auf Ihrem System ist bereits ein neuerer Build dieser Kova-Version vorhanden. Ein älterer "
     "Build kann nicht installiert werden. Klicken Sie auf OK, um diese Installation zu beenden."},
    {2049, "Eine neuere Version dieses Produkts ist bereits vorhanden"},
    {2050, "Erneute Installation nicht möglich"},
    {3073, "Kova-Installation nicht abgeschlossen"},
    {3074,
     "Kova kann nicht installiert werden\n\nDer Pfad zur Installationskonfigurationsdatei ist zu "
     "lang.\nÜberprüfen Sie, ob der Pfad korrekt ist."},
    {3075,
     "Kova kann nicht installiert werden\n\nDie Datei %s kann nicht geöffnet werden.\nÜberprüfen "
     "Sie, ob die Konfigurationsdatei vorhanden und der Pfad zur Datei korrekt ist."},
    {3076,
     "Kova kann nicht installiert werden\n\nDie Konfigurationsdatei %s liegt nicht als reiner Text "
     "vor.\nÜberprüfen Sie die Formatierung, und versuchen Sie es erneut."},
    {3077,
     "Kova kann nicht installiert werden\n\nDer Pfad zur Installationskonfigurationsdatei ist ungültig.\n"
     "Überprüfen Sie, ob der Pfad korrekt ist."},
    {3078,
     "Kova kann nicht installiert werden\n\nDie Konfigurationsdatei %s kann wegen ungültiger Berechtigungen "
     "nicht gelesen werden.\nÜberprüfen Sie, ob Sie ausreichende Berechtigungen zum Lesen dieser "
     "Datei haben."},
    {3079,
     "Kova kann nicht installiert werden\n\nDie Konfigurationsdatei %s ist in Zeile %s fehlerhaft.\n"
     "Überprüfen Sie die Daten und die Formatierung der Datei."},
    {3080,
     "Kova kann nicht installiert werden\n\nDas Schreiben in die Konfigurationsdatei der Laufzeitumgebung "
     "ist fehlgeschlagen.\nÜberprüfen Sie Berechtigungen und Einstellungen."},
    {3081,
     "Kova kann nicht installiert werden\n\nBeim Lesen der Datei %s ist ein Fehler aufgetreten.\n"
     "Überprüfen Sie, ob die Datei gültig ist und alle Einstellungen korrekt sind."},
    {3082,
     "Kova kann nicht installiert werden\n\nEs ist ein interner Fehler aufgetreten.\nÜberprüfen "
     "Sie, ob die Konfigurationsdateien gültig und alle Einstellungen korrekt sind."},
    {3083,
     "Kova kann nicht installiert werden\n\nUnerwarteter Status 308 bei der Verarbeitung von %s."},
    {3084,
     "Kova kann nicht installiert werden\n\nUnerwarteter Status 309 bei der Verarbeitung von %s."},
    {3086, "Der Pfad zur Installationskonfigurationsdatei %s ist leer."},
    {3087,
     "Kova kann nicht installiert werden\n\nDer Pfad zur Installationskonfigurationsdatei liegt "
     "nicht als reiner Text vor.\nÜberprüfen Sie, ob der Pfad korrekt ist."},
    {3088,
     "Kova kann nicht installiert werden\n\nDie Konfigurationsdatei %s ist zu lang.\nÜberprüfen "
     "Sie, ob die Datei korrekt ist."},
    {3089,
     "Kova kann nicht installiert werden\n\nDie folgenden Schalter enthalten Fehler:\n%s.\n\nÜberprüfen "
     "Sie, ob die Befehle gültig sind, und versuchen Sie es erneut."},
    {3500, "Kova-Setup"},
    {3501, "Möchten Sie die Installation von Kova %s wirklich abbrechen?"},
    {3510, "Zielordner ändern\nKova wird im ausgewählten Ordner installiert."},
    {3511, "Wählen Sie einen Ordner auf einem der Laufwerke dieses Computers."},
    {3520, "Kova-Setup - Browser neu starten"},
    {3521,
     "Ihr Browser muss neu gestartet werden, um die Installation abzuschließen. Andernfalls wird "
     "die Installation erst beim nächsten Neustart des Computers abgeschlossen.\n\nSpeichern Sie "
     "Ihre Arbeit, und klicken Sie auf OK, um den Browser jetzt neu zu starten."},
    // Button labels of the boxes and the folder chooser.
    {3530, "&Ja"},
    {3531, "&Nein"},
    {3532, "OK"},
    {3533, "Abbrechen"},
};

}  // namespace

const Table kGerman = {"de", kEntries, sizeof kEntries / sizeof kEntries[0]};

}  // namespace string_tables
