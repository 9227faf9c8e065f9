#include "app/dudirid_app.hpp"

namespace dudirid {

void DudiridApp::_build_tab_edit() {}

}  // namespace dudirid
