#include "base/string_table_data.h"

namespace string_tables {
namespace {

const Entry kEntries[] = {
    {118, "Installation de Kova en cours"},
    {119,
     "Une autre installation de Kova est en cours. \nVous devez terminer cette installation avant "
     "\nde pouvoir exécuter ce programme d'installation."},
    {120,
     "Kova %s nécessite une version plus récente de Windows. Vous pouvez poursuivre l'installation, mais pour que Kova fonctionne comme prévu, nous vous recommandons de mettre à jour le système d'exploitation de votre ordinateur. Consultez " KOVA_SYSTEM_REQUIREMENTS_URL "."},
    {2003,
     "Syntaxe : %s {[/h]|[/installurl=URL du fichier de configuration ou du fichier msi] [/lang=identificateur "
     "de langue]} [/s] [options de ligne de commande du programme d'installation msi] "},
    {2004, "Erreur - Programme d'installation de Kova"},
    {2005, "Impossible de télécharger %s pour l'installation."},
    {2006, "Avertissement - Programme d'installation de Kova"},
    {2007, "Temps restant estimé : %d heures %d min %.0f s"},
    {2008, "Temps restant estimé : %d heure %d min %.0f s"},
    {2009, "Temps restant estimé : %d min %.0f s"},
    {2010, "Temps restant estimé : %.0f s"},
    {2022, "\nVeuillez résoudre ces problèmes avant de réinstaller ce produit."},
    {2024,
     "L'espace disque de cet ordinateur est insuffisant pour installer ce produit.\n\n"},
    {2029,
     "Le programme d'installation ne peut pas continuer avec les paramètres actuels de la connexion "
     "Internet. Pour plus d'informations, consultez le site Web suivant."},
    {2034, KOVA_DOWNLOAD_HELP_URL},
    {2047,
     "Impossible de réinstaller cette version de Kova. Désinstallez la version (Static=1) actuellement "
     "présente sur votre système, puis réessayez."},
    {2048,
     "Une version plus récente (build) de cette version de Kova existe déjà sur votre système. "
     "Il n'est pas possible d'installer une version plus ancienne. Cliquez sur OK pour quitter "
     "cette installation."},
    {2049, "Une version plus récente de ce produit existe déjà"},
    {2050, "Réinstallation impossible"},
    {3073, "Installation de Kova non terminée"},
    {3074,
     "Impossible d'installer Kova\n\nLe chemin du fichier de configuration de l'installation est "
     "trop long.\nVérifiez que le chemin est correct."},
    {3075,
     "Impossible d'installer Kova\n\nImpossible d'ouvrir le fichier %s.\nVérifiez que le fichier "
     "de configuration existe et que son chemin est correct."},
    {3076,
     "Impossible d'installer Kova\n\nLe fichier de configuration %s n'est pas au format texte brut.\n"
     "Vérifiez sa mise en forme et réessayez."},
    {3077,
     "Impossible d'installer Kova\n\nLe chemin du fichier de configuration de l'installation n'est "
     "pas valide.\nVérifiez que le chemin est correct."},
    {3078,
     "Impossible d'installer Kova\n\nImpossible de lire le fichier de configuration %s en raison "
     "d'autorisations non valides.\nVérifiez que vous disposez des autorisations nécessaires "
     "pour lire ce fichier."},
    {3079,
     "Impossible d'installer Kova\n\nLe fichier de configuration %s est mal formé à la ligne %s.\n"
     "Vérifiez les données et la mise en forme du fichier."},
    {3080,
     "Impossible d'installer Kova\n\nL'écriture dans le fichier de configuration de l'environnement "
     "d'exécution a échoué.\nVérifiez les autorisations et les paramètres."},
    {3081,
     "Impossible d'installer Kova\n\nUne erreur s'est produite lors de la lecture du fichier %s.\n"
     "Vérifiez que le fichier est valide et que tous les paramètres sont corrects."},
    {3082,
     "Impossible d'installer Kova\n\nUne erreur interne s'est produite.\nVérifiez que les fichiers "
     "de configuration sont valides et que tous les paramètres sont corrects."},
    {3083, "Impossible d'installer Kova\n\nÉtat inattendu 308 lors du traitement de %s."},
    {3084, "Impossible d'installer Kova\n\nÉtat inattendu 309 lors du traitement de %s."},
    {3086, "Le chemin du fichier de configuration de l'installation %s est vide."},
    {3087,
     "Impossible d'installer Kova\n\nLe chemin du fichier de configuration de l'installation n'est "
     "pas au format texte brut.\nVérifiez que le chemin est correct."},
    {3088,
     "Impossible d'installer Kova\n\nLe fichier de configuration %s est trop long.\nVérifiez que "
     "le fichier est correct."},
    {3089,
     "Impossible d'installer Kova\n\nLes commutateurs suivants contiennent des erreurs :\n%s.\n\nVérifiez "
     "que les commandes sont valides et réessayez."},
    {3500, "Installation de Kova"},
    {3501, "Voulez-vous vraiment annuler l'installation de Kova %s ?"},
    {3510,
     "Modifier le dossier de destination\nKova sera installé dans le dossier sélectionné."},
    {3511, "Choisissez un dossier sur l'un des lecteurs de cet ordinateur."},
    {3520, "Installation de Kova - Redémarrer le navigateur"},
    {3521,
     "Votre navigateur doit être redémarré pour terminer l'installation. Sinon, l'installation "
     "ne sera terminée qu'au prochain redémarrage de votre ordinateur.\n\nEnregistrez votre travail "
     "et cliquez sur OK pour redémarrer le navigateur maintenant."},
    // Button labels of the boxes and the folder chooser.
    {3530, "&Oui"},
    {3531, "&Non"},
    {3532, "OK"},
    {3533, "Annuler"},
};

}  // namespace

const Table kFrench = {"fr", kEntries, sizeof kEntries / sizeof kEntries[0]};

}  // namespace string_tables
