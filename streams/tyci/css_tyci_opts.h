// Translation between a stack's OptionList and a crypto provider's option list. The nodes point at
// the OptionList's own texts (nothing is copied), so the list lives no longer than the options.
#pragma once
#include "security/tyci_types.h"

class OptionList;

// One node per option, in order, allocated through the callbacks' allocation entry; used flags 0.
// 0; an empty list leaves *out as it was. 1 when an allocation fails: what was made is released
// and *out becomes null.
int TYCIConvertOptList(OptionList* options, _a_tyci_user_option** out, const a_tyci_callbacks* callbacks,
                       void* context);
// Releases every node through the callbacks' release entry; *list becomes null.
void TYCIFreeOptList(_a_tyci_user_option** list, const a_tyci_callbacks* callbacks, void* context);
// Every option whose node the provider used is marked used in the OptionList.
void TYCIMarkUsedOpts(OptionList* options, _a_tyci_user_option* list);
