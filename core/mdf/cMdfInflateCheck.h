#ifndef VELQUIN_CORE_MDF_CMDFINFLATECHECK_H
#define VELQUIN_CORE_MDF_CMDFINFLATECHECK_H

#include "velquin/cMdfBlock_HD.h"
#include "velquin/cMdfInflateLimits.h"

/* False (logged) when a ##DZ block of the file states more than the inflate
 * limit of one block, or all of them together more than that of a file. */
bool cMdf_withinInflateLimits(const cMdfBlock_HD_t* header, cMdfInflateLimits limits);

#endif
