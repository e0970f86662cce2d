#include "base/string_table_data.h"

namespace string_tables {
namespace {

const Entry kEntries[] = {
    {118, "Installazione di Kova in corso"},
    {119,
     "È in corso un'altra installazione di Kova. \nÈ necessario completare tale installazione "
     "prima \ndi eseguire questo programma di installazione."},
    {120,
     "Kova %s richiede una versione più recente di Windows. È possibile proseguire con l'installazione, ma affinché Kova funzioni come previsto si consiglia di aggiornare il sistema operativo del computer. Consultare " KOVA_SYSTEM_REQUIREMENTS_URL "."},
    {2003,
     "Sintassi: %s {[/h]|[/installurl=URL del file di configurazione o del file msi] [/lang=ID "
     "lingua]} [/s] [opzioni della riga di comando del programma di installazione msi] "},
    {2004, "Errore - Programma di installazione di Kova"},
    {2005, "Impossibile scaricare %s per l'installazione."},
    {2006, "Avviso - Programma di installazione di Kova"},
    {2007, "Tempo residuo stimato: %d ore %d min %.0f sec"},
    {2008, "Tempo residuo stimato: %d ora %d min %.0f sec"},
    {2009, "Tempo residuo stimato: %d min %.0f sec"},
    {2010, "Tempo residuo stimato: %.0f sec"},
    {2022, "\nRisolvere questi problemi prima di reinstallare il prodotto."},
    {2024,
     "Spazio su disco insufficiente per installare il prodotto su questo computer.\n\n"},
    {2029,
     "Impossibile proseguire con le impostazioni correnti della connessione Internet. Per ulteriori "
     "informazioni, visitare il sito Web seguente."},
    {2034, KOVA_DOWNLOAD_HELP_URL},
    {2047,
     "Impossibile reinstallare questa versione di Kova. Disinstallare la versione (Static=1) attualmente "
     "presente nel sistema e riprovare."},
    {2048,
     "Nel sistema è già presente una build più recente di questa versione di Kova. Non è possibile "
     "installare una build precedente. Fare clic su OK per uscire dall'installazione."},
    {2049, "Esiste già una versione più recente di questo prodotto"},
    {2050, "Impossibile reinstallare"},
    {3073, "Installazione di Kova non completata"},
    {3074,
     "Impossibile installare Kova\n\nIl percorso del file di configurazione dell'installazione è "
     "troppo lungo.\nVerificare che il percorso sia corretto."},
    {3075,
     "Impossibile installare Kova\n\nImpossibile aprire il file %s.\nVerificare che il file di configurazione "
     "esista e che il percorso del file sia corretto."},
    {3076,
     "Impossibile installare Kova\n\nIl file di configurazione %s non è in formato testo normale.\n"
     "Verificare la formattazione e riprovare."},
    {3077,
     "Impossibile installare Kova\n\nIl percorso del file di configurazione dell'installazione non "
     "è valido.\nVerificare che il percorso sia corretto."},
    {3078,
     "Impossibile installare Kova\n\nImpossibile leggere il file di configurazione %s a causa di "
     "autorizzazioni non valide.\nVerificare di disporre delle autorizzazioni necessarie per leggere "
     "il file."},
    {3079,
     "Impossibile installare Kova\n\nIl file di configurazione %s non è formattato correttamente "
     "alla riga %s.\nVerificare i dati e la formattazione del file."},
    {3080,
     "Impossibile installare Kova\n\nScrittura nel file di configurazione dell'ambiente di esecuzione "
     "non riuscita.\nVerificare le autorizzazioni e le impostazioni."},
    {3081,
     "Impossibile installare Kova\n\nSi è verificato un errore durante la lettura del file %s.\n"
     "Verificare che il file sia valido e che tutte le impostazioni siano corrette."},
    {3082,
     "Impossibile installare Kova\n\nSi è verificato un errore interno.\nVerificare che i file di "
     "configurazione siano validi e che tutte le impostazioni siano corrette."},
    {3083,
     "Impossibile installare Kova\n\nStato imprevisto 308 durante l'elaborazione di %s."},
    {3084,
     "Impossibile installare Kova\n\nStato imprevisto 309 durante l'elaborazione di %s."},
    {3086, "Il percorso del file di configurazione dell'installazione %s è vuoto."},
    {3087,
     "Impossibile installare Kova\n\nIl percorso del file di configurazione dell'installazione non "
     "è in formato testo normale.\nVerificare che il percorso sia corretto."},
    {3088,
     "Impossibile installare Kova\n\nIl file di configurazione %s è troppo lungo.\nVerificare che "
     "il file sia corretto."},
    {3089,
     "Impossibile installare Kova\n\nSono presenti errori nelle seguenti opzioni:\n%s.\n\nVerificare "
     "che i comandi siano validi e riprovare."},
    {3500, "Installazione di Kova"},
    {3501, "Annullare l'installazione di Kova %s?"},
    {3510,
     "Cambia cartella di destinazione\nKova verrà installato nella cartella selezionata."},
    {3511, "Scegliere una cartella in una delle unità di questo computer."},
    {3520, "Installazione di Kova - Riavvio del browser"},
    {3521,
     "Per completare l'installazione è necessario riavviare il browser. In caso contrario, l'installazione "
     "verrà completata solo al successivo riavvio del computer.\n\nSalvare il lavoro e fare clic "
     "su OK per riavviare il browser adesso."},
    // Button labels of the boxes and the folder chooser.
    {3530, "&Sì"},
    {3531, "&No"},
    {3532, "OK"},
    {3533, "Annulla"},
};

}  // namespace

const Table kItalian = {"it", kEntries, sizeof kEntries / sizeof kEntries[0]};

}  // namespace string_tables
