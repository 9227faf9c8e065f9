/*
 * Restarts the tor service and logs the result, telling the caller through its callbacks before
 * and after.
 */
#include "app/page_services.hpp"

#include "app/qt_text.hpp"
#include "system/tor_ops.hpp"

namespace dudirid {

void restart_tor_service(const std::function<void(const QString&)>& log_main,
                         const TorChanges& tor_changed) {
    if (tor_changed.restarting)
        tor_changed.restarting();
    const RestartResult restart = systemctl_restart("tor");
    log_main(qs(restart.text));
    if (!restart.ok())
        log_main(QStringLiteral("[tor] Restart failed (rc=") + QString::number(restart.rc) +
                 QStringLiteral(")."));
    // Reached after a failed restart too, then with false.
    tor_changed(restart.ok());
}

}  // namespace dudirid
