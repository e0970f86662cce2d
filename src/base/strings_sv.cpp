#include "base/string_table_data.h"

namespace string_tables {
namespace {

const Entry kEntries[] = {
    {118, "Installation av Kova pågår"},
    {119,
     "En annan installation av Kova pågår. \nDu måste slutföra den installationen innan \ndu "
     "kan köra det här installationsprogrammet."},
    {120,
     "Kova %s kräver en nyare version av Windows. Du kan fortsätta installationen, men för att Kova ska fungera som avsett rekommenderar vi att du uppgraderar datorns operativsystem. Mer information finns på " KOVA_SYSTEM_REQUIREMENTS_URL "."},
    {2003,
     "Syntax: %s {[/h]|[/installurl=URL till konfigurationsfil eller msi-fil] [/lang=språk-ID]} "
     "[/s] [kommandoradsalternativ för msi-installationsprogrammet] "},
    {2004, "Fel - Kova-installationsprogrammet"},
    {2005, "Det gick inte att hämta %s för installation."},
    {2006, "Varning - Kova-installationsprogrammet"},
    {2007, "Beräknad återstående tid: %d timmar %d min %.0f s"},
    {2008, "Beräknad återstående tid: %d timme %d min %.0f s"},
    {2009, "Beräknad återstående tid: %d min %.0f s"},
    {2010, "Beräknad återstående tid: %.0f s"},
    {2022, "\nÅtgärda problemen innan du installerar om produkten."},
    {2024,
     "Det finns inte tillräckligt med diskutrymme på datorn för att installera produkten.\n\n"},
    {2029,
     "Installationsprogrammet kan inte fortsätta med de aktuella inställningarna för Internetanslutningen. "
     "Mer information finns på följande webbplats."},
    {2034, KOVA_DOWNLOAD_HELP_URL},
    {2047,
     "Det går inte att installera om den här versionen av Kova. Avinstallera versionen (Static=1) "
     "som finns i systemet och försök igen."},
    {2048,
     "Ett nyare bygge av den här versionen av Kova finns redan i systemet. Det går inte att "
     "installera ett äldre bygge. Klicka på OK för att avsluta installationen."},
    {2049, "Det finns redan en nyare version av produkten"},
    {2050, "Det går inte att installera om"},
    {3073, "Installationen av Kova slutfördes inte"},
    {3074,
     "Det går inte att installera Kova\n\nSökvägen till installationens konfigurationsfil är "
     "för lång.\nKontrollera att sökvägen är korrekt."},
    {3075,
     "Det går inte att installera Kova\n\nDet går inte att öppna filen %s.\nKontrollera att konfigurationsfilen "
     "finns och att sökvägen till filen är korrekt."},
    {3076,
     "Det går inte att installera Kova\n\nKonfigurationsfilen %s är inte i ren text.\nKontrollera "
     "formateringen och försök igen."},
    {3077,
     "Det går inte att installera Kova\n\nSökvägen till installationens konfigurationsfil är "
     "ogiltig.\nKontrollera att sökvägen är korrekt."},
    {3078,
     "Det går inte att installera Kova\n\nDet går inte att läsa konfigurationsfilen %s på grund "
     "av ogiltiga behörigheter.\nKontrollera att du har behörighet att läsa filen."},
    {3079,
     "Det går inte att installera Kova\n\nKonfigurationsfilen %s är felaktigt utformad på rad "
     "%s.\nKontrollera filens data och formatering."},
    {3080,
     "Det går inte att installera Kova\n\nDet gick inte att skriva till körmiljöns konfigurationsfil.\n"
     "Kontrollera behörigheter och inställningar."},
    {3081,
     "Det går inte att installera Kova\n\nEtt fel uppstod när filen %s lästes.\nKontrollera att "
     "filen är giltig och att alla inställningar är korrekta."},
    {3082,
     "Det går inte att installera Kova\n\nEtt internt fel uppstod.\nKontrollera att konfigurationsfilerna "
     "är giltiga och att alla inställningar är korrekta."},
    {3083, "Det går inte att installera Kova\n\nOväntad status 308 vid bearbetning av %s."},
    {3084, "Det går inte att installera Kova\n\nOväntad status 309 vid bearbetning av %s."},
    {3086, "Sökvägen till installationens konfigurationsfil %s är tom."},
    {3087,
     "Det går inte att installera Kova\n\nSökvägen till installationens konfigurationsfil är "
     "inte i ren text.\nKontrollera att sökvägen är korrekt."},
    {3088,
     "Det går inte att installera Kova\n\nKonfigurationsfilen %s är för lång.\nKontrollera att "
     "filen är korrekt."},
    {3089,
     "Det går inte att installera Kova\n\nFöljande växlar innehåller fel:\n%s.\n\nKontrollera att "
     "kommandona är giltiga och försök igen."},
    {3500, "Installation av Kova"},
    {3501, "Vill du avbryta installationen av Kova %s?"},
    {3510, "Ändra målmapp\nKova installeras i den valda mappen."},
    {3511, "Välj en mapp på en av den här datorns enheter."},
    {3520, "Installation av Kova - Starta om webbläsaren"},
    {3521,
     "Webbläsaren måste startas om för att installationen ska slutföras. Annars slutförs "
     "installationen först nästa gång du startar om datorn.\n\nSpara ditt arbete och klicka på "
     "OK för att starta om webbläsaren nu."},
    // Button labels of the boxes and the folder chooser.
    {3530, "&Ja"},
    {3531, "&Nej"},
    {3532, "OK"},
    {3533, "Avbryt"},
};

}  // namespace

const Table kSwedish = {"sv", kEntries, sizeof kEntries / sizeof kEntries[0]};

}  // namespace string_tables
