// Upgrading a database's system objects with one ALTER DATABASE UPGRADE statement.
#pragma once
#include <string>

#include "kxtool.h"

int UpgradeDatabase(an_upgrade_parms* parms);
std::string UpgradeStatement(const an_upgrade_parms* parms);
