#include "base/string_table_data.h"

namespace string_tables {
namespace {

const Entry kEntries[] = {
    {118, "Instalação do Kova em andamento"},
    {119,
     "Outra instalação do Kova está em andamento. \nConclua essa instalação antes de \nexecutar "
     "este instalador."},
    {120,
     "O Kova %s requer uma versão mais recente do Windows. Você pode continuar a instalação, mas para que o Kova funcione conforme especificado, recomendamos atualizar o sistema operacional do computador. Consulte " KOVA_SYSTEM_REQUIREMENTS_URL "."},
    {2003,
     "Uso: %s {[/h]|[/installurl=URL do arquivo de configuração ou do arquivo msi] [/lang=ID "
     "do idioma]} [/s] [opções de linha de comando do instalador msi] "},
    {2004, "Erro - Instalador do Kova"},
    {2005, "Não foi possível baixar %s para a instalação."},
    {2006, "Aviso - Instalador do Kova"},
    {2007, "Tempo restante estimado: %d horas %d min %.0f s"},
    {2008, "Tempo restante estimado: %d hora %d min %.0f s"},
    {2009, "Tempo restante estimado: %d min %.0f s"},
    {2010, "Tempo restante estimado: %.0f s"},
    {2022, "\nResolva esses problemas antes de reinstalar este produto."},
    {2024,
     "Este computador não tem espaço em disco suficiente para instalar este produto.\n\n"},
    {2029,
     "O instalador não pode continuar com as configurações atuais da conexão com a Internet. "
     "Visite o site a seguir para obter mais informações."},
    {2034, KOVA_DOWNLOAD_HELP_URL},
    {2047,
     "Não é possível reinstalar esta versão do Kova. Desinstale a versão (Static=1) existente "
     "no sistema e tente novamente."},
    {2048,
     "Já existe no sistema uma compilação mais recente desta versão do Kova. Não é possível "
     "instalar uma compilação mais antiga. Clique em OK para sair desta instalação."},
    {2049, "Já existe uma versão mais recente deste produto"},
    {2050, "Não é possível reinstalar"},
    {3073, "Instalação do Kova não concluída"},
    {3074,
     "Não é possível instalar o Kova\n\nO caminho do arquivo de configuração da instalação "
     "é muito longo.\nVerifique se o caminho está correto."},
    {3075,
     "Não é possível instalar o Kova\n\nNão é possível abrir o arquivo %s.\nVerifique se o "
     "arquivo de configuração existe e se o caminho do arquivo está correto."},
    {3076,
     "Não é possível instalar o Kova\n\nO arquivo de configuração %s não está em texto simples.\n"
     "Verifique a formatação e tente novamente."},
    {3077,
     "Não é possível instalar o Kova\n\nO caminho do arquivo de configuração da instalação "
     "é inválido.\nVerifique se o caminho está correto."},
    {3078,
     "Não é possível instalar o Kova\n\nNão é possível ler o arquivo de configuração %s "
     "devido a permissões inválidas.\nVerifique se você tem permissões suficientes para ler "
     "este arquivo."},
    {3079,
     "Não é possível instalar o Kova\n\nO arquivo de configuração %s está malformado na linha "
     "%s.\nVerifique os dados e a formatação do arquivo."},
    {3080,
     "Não é possível instalar o Kova\n\nFalha ao gravar no arquivo de configuração do ambiente "
     "de execução.\nVerifique as permissões e as configurações."},
    {3081,
     "Não é possível instalar o Kova\n\nOcorreu um erro ao ler o arquivo %s.\nVerifique se o arquivo "
     "é válido e se todas as configurações estão corretas."},
    {3082,
     "Não é possível instalar o Kova\n\nOcorreu um erro interno.\nVerifique se os arquivos de "
     "configuração são válidos e se todas as configurações estão corretas."},
    {3083, "Não é possível instalar o Kova\n\nStatus inesperado 308 ao processar %s."},
    {3084, "Não é possível instalar o Kova\n\nStatus inesperado 309 ao processar %s."},
    {3086, "O caminho do arquivo de configuração da instalação %s está vazio."},
    {3087,
     "Não é possível instalar o Kova\n\nO caminho do arquivo de configuração da instalação "
     "não está em texto simples.\nVerifique se o caminho está correto."},
    {3088,
     "Não é possível instalar o Kova\n\nO arquivo de configuração %s é muito longo.\nVerifique "
     "se o arquivo está correto."},
    {3089,
     "Não é possível instalar o Kova\n\nHá erros nas seguintes opções:\n%s.\n\nVerifique se os "
     "comandos são válidos e tente novamente."},
    {3500, "Instalação do Kova"},
    {3501, "Tem certeza de que deseja cancelar a instalação do Kova %s?"},
    {3510, "Alterar pasta de destino\nO Kova será instalado na pasta selecionada."},
    {3511, "Escolha uma pasta em uma das unidades deste computador."},
    {3520, "Instalação do Kova - Reiniciar navegador"},
    {3521,
     "É necessário reiniciar o navegador para concluir a instalação. Caso contrário, a instalação "
     "só será concluída na próxima vez que o computador for reiniciado.\n\nSalve seu trabalho "
     "e clique em OK para reiniciar o navegador agora."},
    // Button labels of the boxes and the folder chooser.
    {3530, "&Sim"},
    {3531, "&Não"},
    {3532, "OK"},
    {3533, "Cancelar"},
};

}  // namespace

const Table kPortugueseBrazil = {"pt_BR", kEntries, sizeof kEntries / sizeof kEntries[0]};

}  // namespace string_tables
