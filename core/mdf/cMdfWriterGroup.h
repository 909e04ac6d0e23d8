#ifndef VELQUIN_CORE_MDF_CMDFWRITERGROUP_H
#define VELQUIN_CORE_MDF_CMDFWRITERGROUP_H

/* The block tree of one of the writer's groups: data group, channel group,
 * time master, composed channel with its components, acquisition source. */

#include "velquin/cMdfBlock.h"
#include "velquin/cMdfWriter.h"

/* Its channel group counts no records yet; empty when memory runs out. */
cMdfBlockRef cMdfWriterGroup_build(const cMdfWriterGroupLayout& layout);

#endif
