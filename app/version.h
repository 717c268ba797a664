// The gauge's version, shown in its title and carried in its version resource.
#pragma once

#define VEK_VERSION_TEXT "1.00"
#define VEK_VERSION_BINARY 1, 0, 0, 0
