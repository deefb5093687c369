#include "desktop/Messenger.h"
