// Defines, once for the core library, the Core Audio GUIDs that no import library holds.
#include <windows.h>

#include <initguid.h>  // must precede the headers whose GUIDs it defines

#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
