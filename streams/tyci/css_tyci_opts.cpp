/*
 * Turns parsed options into the linked list a provider reads, frees that list, and carries the
 * provider's used marks back by option name. Conversion cleans up after itself when an allocation
 * fails. Otherwise the caller frees the list, with the same callbacks and context that made it.
 */
#include "streams/tyci/css_tyci_opts.h"

#include "utils/config/option_list.h"

int TYCIConvertOptList(OptionList* options, _a_tyci_user_option** out, const a_tyci_callbacks* callbacks,
                       void* context) {
    _a_tyci_user_option* head = nullptr;
    // tail points at the link to fill next, so the first node needs no special case and the
    // options keep their order.
    _a_tyci_user_option** tail = &head;
    for (const OptionListNode* o = options ? options->first() : nullptr; o; o = o->next()) {
        auto* node =
            static_cast<_a_tyci_user_option*>(callbacks->alloc(context, sizeof(_a_tyci_user_option)));
        if (!node) {
            TYCIFreeOptList(&head, callbacks, context);
            *out = nullptr;
            return 1;
        }
        *node = {const_cast<char*>(o->name()), const_cast<char*>(o->value()), 0, nullptr};
        *tail = node;
        tail = &node->next;
    }
    if (head) *out = head;
    return 0;
}

void TYCIFreeOptList(_a_tyci_user_option** list, const a_tyci_callbacks* callbacks, void* context) {
    for (_a_tyci_user_option* node = *list; node;) {
        // Read before the release, since the node's memory is gone after it.
        _a_tyci_user_option* next = node->next;
        callbacks->free(context, node);
        node = next;
    }
    *list = nullptr;
}

void TYCIMarkUsedOpts(OptionList* options, _a_tyci_user_option* list) {
    for (; list; list = list->next)
        if (list->used && list->name) options->UnsetFlags(list->name, OPTION_UNUSED);
}
