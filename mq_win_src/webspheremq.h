// The entry-point operations on one queue manager, each within the time the cluster grants it,
// and the state codes they answer with.
#pragma once

#include "webspheremqattrib.h"
#include "webspheremqstate.h"

// 0 when the start was carried out, 1 when Online gave up or found nothing to do.
int Online(CWebsphereMQAttrib& attrib);
// 0 when the stop steps were carried out, 1 when Offline gave up or found nothing to do.
int Offline(CWebsphereMQAttrib& attrib);
// A state code, or the monitor program's exit code when it decided last.
int Monitor(CWebsphereMQAttrib& attrib);
// Whether this online-found monitor call runs the second-level monitor: the first call after the
// resource's counter is created and then every SecondLevelMonitor-th one. The counter is kept in
// the framework's cookie store under the resource name and freed once the attribute drops below 1.
bool ShouldRunSecondLevelMonitor(CWebsphereMQAttrib& attrib);
// 0 when the queue manager was down or stopped gracefully, 1 when Clean gave up before killing,
// otherwise the result of killing its processes.
int Clean(CWebsphereMQAttrib& attrib, int reason);
