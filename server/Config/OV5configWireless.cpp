// The status bar's wireless counts, from the configuration's own clients.
#include "OV5config.h"
#include "OV5configHooks.h"
#include "OV5wireless.h"

void OV5wirelessHooks::GetCount(OV5config& config, int& total, int& lost) {
    total = 0;
    lost = 0;
    if (auto* clients = jsCast<OV5wirelessClients>(config.FindChildByKey("WirelessClients")))
        clients->GetCount(total, lost);
}
