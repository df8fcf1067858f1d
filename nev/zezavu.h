#ifndef ZEZAVU_ZEZAVU_H
#define ZEZAVU_ZEZAVU_H

// Everything the library offers, in one include.

#include "Error.h"
#include "InternalErr.h"
#include "NevObj.h"
#include "NevIndent.h"
#include "escaping.h"
#include "util.h"
#include "parser-util.h"
#include "GNU/GNURegex.h"
#include "SignalHandler.h"
#include "AttrTable.h"
#include "BaseType.h"
#include "Byte.h"
#include "Int16.h"
#include "UInt16.h"
#include "Int32.h"
#include "UInt32.h"
#include "Float32.h"
#include "Float64.h"
#include "Str.h"
#include "Url.h"
#include "Vector.h"
#include "Array.h"
#include "Constructor.h"
#include "Structure.h"
#include "Sequence.h"
#include "Marshaller.h"
#include "UnMarshaller.h"
#include "XDRUtils.h"
#include "XDRFileMarshaller.h"
#include "XDRFileUnMarshaller.h"
#include "XDRStreamMarshaller.h"
#include "XDRStreamUnMarshaller.h"

#endif  // ZEZAVU_ZEZAVU_H
