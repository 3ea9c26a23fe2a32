// The whole Win32, COM and OLE Automation surface of the stand-in.
#pragma once

#include "kvwin/base.h"
#include "kvwin/com.h"
#include "kvwin/files.h"
#include "kvwin/guid.h"
#include "kvwin/oleauto.h"
#include "kvwin/text.h"
#include "kvwin/threads.h"
#include "kvwin/wintime.h"
