#include <QVBoxLayout>

#include "app/dudirid_app.hpp"
#include "app/widgets.hpp"

namespace dudirid {

void DudiridApp::_build_tab_plugins() {
    auto* tab_layout = new QVBoxLayout(tab_plugins);
    tab_layout->setContentsMargins(12, 12, 12, 12);
    Card output = make_card(tab_plugins);
    auto* layout = new QVBoxLayout(output.inner);
    layout->setContentsMargins(0, 0, 0, 0);
    plugin_log = new TextArea(output.inner, colors, 14);
    plugin_log->setAccessibleName(QStringLiteral("Plugin log"));
    layout->addWidget(plugin_log);
    tab_layout->addWidget(output.outer, 1);
}

}  // namespace dudirid
