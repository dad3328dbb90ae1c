#include "server/recording/recording.h"
