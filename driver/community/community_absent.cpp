/*
 * The module built without the generic libfprint back end
 * (VURO_WITH_LIBFPRINT=OFF): a host configuration that asks for it gets one
 * clear log line, and the driver's own operations stay installed.
 */
#include "community_ops.h"
#include "vrfile.h"

void community_install_ops(bio_dev *dev)
{
    vuro_print_warning("%s: Backend=community asks for the generic libfprint back end, which this "
                       "module was built without; the driver's own operations run this device\n",
                       dev->device_name);
}
