#include "respond/orchestrator.h"
