#include "base/string_table_data.h"

namespace string_tables {
namespace {

const Entry kEntries[] = {
    {118, "Instalación de Kova en curso"},
    {119,
     "Hay otra instalación de Kova en curso. \nDebe completar esa instalación antes de \npoder "
     "ejecutar este instalador."},
    {120,
     "Kova %s necesita una versión más reciente de Windows. Puede continuar con la instalación, pero para que Kova funcione según lo previsto le recomendamos que actualice el sistema operativo del equipo. Consulte " KOVA_SYSTEM_REQUIREMENTS_URL "."},
    {2003,
     "Sintaxis: %s {[/h]|[/installurl=URL del archivo de configuración o del archivo msi] [/lang=id. "
     "de idioma]} [/s] [opciones de línea de comandos del instalador msi] "},
    {2004, "Error - Instalador de Kova"},
    {2005, "No se ha podido descargar %s para la instalación."},
    {2006, "Advertencia - Instalador de Kova"},
    {2007, "Tiempo restante estimado: %d horas %d min %.0f s"},
    {2008, "Tiempo restante estimado: %d hora %d min %.0f s"},
    {2009, "Tiempo restante estimado: %d min %.0f s"},
    {2010, "Tiempo restante estimado: %.0f s"},
    {2022, "\nResuelva estos problemas antes de volver a instalar este producto."},
    {2024,
     "Este equipo no tiene espacio en disco suficiente para instalar este producto.\n\n"},
    {2029,
     "El instalador no puede continuar con la configuración actual de la conexión a Internet. "
     "Visite el siguiente sitio web para obtener más información."},
    {2034, KOVA_DOWNLOAD_HELP_URL},
    {2047,
     "No se puede volver a instalar esta versión de Kova. Desinstale la versión (Static=1) que "
     "hay actualmente en el sistema e inténtelo de nuevo."},
    {2048,
     "Ya existe en el sistema una compilación más reciente de esta versión de Kova. No es posible "
     "instalar una compilación anterior. Haga clic en Aceptar para salir de esta instalación."},
    {2049, "Ya existe una versión más reciente de este producto"},
    {2050, "No se puede volver a instalar"},
    {3073, "Instalación de Kova no completada"},
    {3074,
     "No se puede instalar Kova\n\nLa ruta del archivo de configuración de la instalación es demasiado "
     "larga.\nCompruebe que la ruta sea correcta."},
    {3075,
     "No se puede instalar Kova\n\nNo se puede abrir el archivo %s.\nCompruebe que el archivo de "
     "configuración exista y que la ruta del archivo sea correcta."},
    {3076,
     "No se puede instalar Kova\n\nEl archivo de configuración %s no está en texto sin formato.\n"
     "Compruebe el formato e inténtelo de nuevo."},
    {3077,
     "No se puede instalar Kova\n\nLa ruta del archivo de configuración de la instalación no es "
     "válida.\nCompruebe que la ruta sea correcta."},
    {3078,
     "No se puede instalar Kova\n\nNo se puede leer el archivo de configuración %s porque los permisos "
     "no son válidos.\nCompruebe que tiene permisos suficientes para leer este archivo."},
    {3079,
     "No se puede instalar Kova\n\nEl archivo de configuración %s tiene un formato incorrecto en "
     "la línea %s.\nCompruebe los datos y el formato del archivo."},
    {3080,
     "No se puede instalar Kova\n\nSe ha producido un error al escribir en el archivo de configuración "
     "del entorno de ejecución.\nCompruebe los permisos y la configuración."},
    {3081,
     "No se puede instalar Kova\n\nSe ha producido un error al leer el archivo %s.\nCompruebe que "
     "el archivo sea válido y que todos los valores sean correctos."},
    {3082,
     "No se puede instalar Kova\n\nSe ha producido un error interno.\nCompruebe que los archivos "
     "de configuración sean válidos y que todos los valores sean correctos."},
    {3083, "No se puede instalar Kova\n\nEstado inesperado 308 al procesar %s."},
    {3084, "No se puede instalar Kova\n\nEstado inesperado 309 al procesar %s."},
    {3086, "La ruta del archivo de configuración de la instalación %s está vacía."},
    {3087,
     "No se puede instalar Kova\n\nLa ruta del archivo de configuración de la instalación no está "
     "en texto sin formato.\nCompruebe que la ruta sea correcta."},
    {3088,
     "No se puede instalar Kova\n\nEl archivo de configuración %s es demasiado largo.\nCompruebe "
     "que el archivo sea correcto."},
    {3089,
     "No se puede instalar Kova\n\nHay errores en los siguientes modificadores:\n%s.\n\nCompruebe que "
     "los comandos sean válidos e inténtelo de nuevo."},
    {3500, "Instalación de Kova"},
    {3501, "¿Seguro que desea cancelar la instalación de Kova %s?"},
    {3510, "Cambiar carpeta de destino\nKova se instalará en la carpeta seleccionada."},
    {3511, "Elija una carpeta en una de las unidades de este equipo."},
    {3520, "Instalación de Kova - Reiniciar el explorador"},
    {3521,
     "Debe reiniciar el explorador para completar la instalación. De lo contrario, la instalación "
     "no se completará hasta la próxima vez que reinicie el equipo.\n\nGuarde su trabajo y haga "
     "clic en Aceptar para reiniciar el explorador ahora."},
    // Button labels of the boxes and the folder chooser.
    {3530, "&Sí"},
    {3531, "&No"},
    {3532, "Aceptar"},
    {3533, "Cancelar"},
};

}  // namespace

const Table kSpanish = {"es", kEntries, sizeof kEntries / sizeof kEntries[0]};

}  // namespace string_tables
