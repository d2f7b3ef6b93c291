// The forms library's request dispatcher: what a request means for the form as a whole.
#include <ctype.h>
#include <limits.h>

#include "form.h"

static FIELD* current_field(const FORM* form) { return form->fields[form->current]; }

static void show(FORM* form, bool redraw_page)
{
    if (redraw_page)
        _formi_draw_page(form);
    // The cursor is placed after the drawing and before the refresh, so that the screen shows it
    // in the current field.
    pos_form_cursor(form);
    wrefresh(form->window);
}

static int show_changes(FORM* form, int previous_field, bool redraw_page)
{
    // Called before the test, and not inside it: with redraw_page already true, the || would skip
    // the call and its effects.
    const bool update_asks = _formi_update_field(form, previous_field) != 0;
    show(form, redraw_page || update_asks);
    return E_OK;
}

// Navigation

static void call_hook(FORM* form, form_hook hook)
{
    if (hook) {
        // While this is set, form_driver() answers E_BAD_STATE, so a hook cannot feed requests to
        // the form that is calling it.
        form->in_hook = true;
        hook(form);
        form->in_hook = false;
    }
}

static int go_to_page(FORM* form, int page)
{
    // Pages do not wrap around: the next page after the last one is denied.
    if (page < 0 || page > form->last_page)
        return E_REQUEST_DENIED;

    const int previous = form->page;
    // The page must be stored first, since _formi_pos_first_field() gets only the form to go by.
    // If it finds no place there, the old page is put back.
    form->page = page;
    if (_formi_pos_first_field(form) == E_OK)
        return E_OK;
    form->page = previous;
    return E_REQUEST_DENIED;
}

static int go_to_field(FORM* form, int index)
{
    // The index is taken as it comes, so callers must pass one within the field array.
    form->current = index;
    return E_OK;
}

// The links may form a ring that leaves the start out, so the walk is also bounded by the field count.
static int go_to_neighbour(FORM* form, FIELD* FIELD::*neighbour)
{
    constexpr unsigned SELECTABLE = O_VISIBLE | O_ACTIVE;

    const FIELD* field = current_field(form)->*neighbour;
    for (int steps = 0; field && field != current_field(form) && steps < form->field_count; ++steps) {
        // Both bits are needed: a field that is visible but not active gives 0x01 instead of 0x03
        // and is stepped over, following the same link.
        if ((field->options & SELECTABLE) == SELECTABLE)
            return go_to_field(form, field->index);
        field = field->*neighbour;
    }
    return E_REQUEST_DENIED;
}

static int move(FORM* form, int request)
{
    switch (request) {
    case FREQ_NEXT_PAGE:
        return go_to_page(form, form->page + 1);
    case FREQ_PREV_PAGE:
        return go_to_page(form, form->page - 1);
    case FREQ_FIRST_PAGE:
        return go_to_page(form, 0);
    case FREQ_LAST_PAGE:
        return go_to_page(form, form->last_page);
    case FREQ_NEXT_FIELD:
    case FREQ_SNEXT_FIELD:
        return _formi_pos_new_field(form, FIELD_FORWARD, request == FREQ_SNEXT_FIELD);
    case FREQ_PREV_FIELD:
    case FREQ_SPREV_FIELD:
        return _formi_pos_new_field(form, FIELD_BACKWARD, request == FREQ_SPREV_FIELD);
    case FREQ_FIRST_FIELD:
        return go_to_field(form, 0);
    case FREQ_LAST_FIELD:
        return go_to_field(form, form->field_count - 1);
    case FREQ_SFIRST_FIELD:
        return go_to_field(form, form->sorted_first->index);
    case FREQ_SLAST_FIELD:
        return go_to_field(form, form->sorted_last->index);
    case FREQ_LEFT_FIELD:
        return go_to_neighbour(form, &FIELD::left);
    case FREQ_RIGHT_FIELD:
        return go_to_neighbour(form, &FIELD::right);
    case FREQ_UP_FIELD:
        return go_to_neighbour(form, &FIELD::up);
    // FREQ_DOWN_FIELD ends up here. Callers pass only requests from FREQ_NEXT_PAGE up to
    // FREQ_DOWN_FIELD, so nothing else does.
    default:
        return go_to_neighbour(form, &FIELD::down);
    }
}

// The enter hooks answer the leave hooks even when the move is denied.
static int navigate(FORM* form, int request)
{
    // A field that does not validate holds the user back before a single hook has run.
    if (_formi_validate_field(form) != E_OK)
        return E_INVALID_FIELD;

    // This relies on the four page requests coming first in the enumeration.
    const bool turns_page = request <= FREQ_LAST_PAGE;
    const int previous_page = form->page;

    call_hook(form, form->field_leave);
    call_hook(form, turns_page ? form->form_leave : nullptr);
    const int result = move(form, request);
    // By now the current field is the one moved to, so the enter hooks see the new position while
    // the leave hooks saw the old one.
    call_hook(form, form->field_enter);
    call_hook(form, turns_page ? form->form_enter : nullptr);

    if (result == E_OK) {
        // The field is entered at its start, whatever position it was left at; this clears
        // pending_line too.
        current_field(form)->cursor = {};
        _formi_init_field_xpos(current_field(form));
        // The pages are compared instead of using turns_page: asking for the first page while on
        // it succeeds and runs the hooks, but needs no page redraw.
        show(form, form->page != previous_page);
    }
    return result;
}

// Within a field

static int manipulate(FORM* form, int request)
{
    const int previous_field = form->current;
    const int result = _formi_manipulate_field(form, request);
    // A negative result is an error and is passed on without updating the screen; a positive one
    // asks for the page to be redrawn.
    return result < 0 ? result : show_changes(form, previous_field, result > 0);
}

static int edit(FORM* form, int request)
{
    const FIELD* field = current_field(form);

    // All three must be zero. With column 0 but start 5 the field is scrolled, and the key remains
    // an ordinary edit.
    if (field->cursor.row == 0 && field->cursor.column == 0 && field->cursor.start == 0) {
        if (request == FREQ_NEW_LINE && (form->options & O_NL_OVERLOAD))
            return manipulate(form, FREQ_NEXT_FIELD);
        if (request == FREQ_DEL_PREV && (form->options & O_BS_OVERLOAD))
            return manipulate(form, FREQ_PREV_FIELD);
    }
    // This test comes last, so the two overloaded keys also work in a field that cannot be edited.
    return field->options & O_EDIT ? manipulate(form, request) : E_REQUEST_DENIED;
}

static int choose(FORM* form, int request)
{
    if (const int result = _formi_field_choice(form, request); result < 0)
        return result;
    _formi_init_field_xpos(current_field(form));
    _formi_redraw_field(form, form->current);
    return show_changes(form, form->current, false);
}

static int add_at_cursor(FIELD* field, int character)
{
    // The position counts from the start of the field's text: with 10 characters scrolled out of
    // view and the cursor in column 3, it is 13.
    return field->options & O_EDIT
               ? _formi_add_char(field, field->cursor.start + field->cursor.column, character)
               : E_REQUEST_DENIED;
}

static int enter_character(FORM* form, int character)
{
    FIELD* field = current_field(form);
    // The range is tested before isprint(), which is defined only for unsigned char values and
    // EOF. Codes from 256 up to the first request are refused here as well.
    if (character < 0 || character > UCHAR_MAX || !isprint(character) || !(field->options & O_EDIT))
        return E_REQUEST_DENIED;

    const int previous_field = form->current;
    int result = add_at_cursor(field, character);
    // The field was found editable above, so the denial comes from _formi_add_char(). Moving on is
    // a full navigation, with validation and hooks, and its failure is what the caller gets.
    if (result == E_REQUEST_DENIED && (field->options & O_AUTOSKIP)) {
        if (const int moved = navigate(form, FREQ_NEXT_FIELD); moved != E_OK)
            return moved;
        // The move can end on the same field, for instance when there is no other. The character
        // is then not tried again and stays denied.
        if (current_field(form) != field)
            result = add_at_cursor(current_field(form), character);
    }
    return result < 0 ? result : show_changes(form, previous_field, false);
}

int form_driver(FORM* form, int request)
{
    if (!form)
        return E_BAD_ARGUMENT;
    // Everything below reaches for the current field, so a form without fields must stop here.
    if (!form->fields || form->field_count == 0)
        return E_INVALID_FIELD;
    if (!form->posted)
        return E_NOT_POSTED;
    if (form->in_hook)
        return E_BAD_STATE;

    // The tests run upwards through the request numbers, and each relies on the ones before it.
    // Below 833 is a character, and 833 to 848 navigate.
    if (request < FREQ_NEXT_PAGE)
        return enter_character(form, request);
    if (request < FREQ_FIRST_MOVEMENT)
        return navigate(form, request);
    // Edits, 863 to 874, are taken out first. The next test then catches what lies on both sides
    // of them, 849 to 862 and 875 to 886.
    if (request >= FREQ_NEW_LINE && request <= FREQ_LAST_EDIT)
        return edit(form, request);
    if (request < FREQ_VALIDATION)
        return manipulate(form, request);
    if (request == FREQ_VALIDATION)
        return _formi_validate_field(form);
    // Only 888 and 889 are choices; anything higher is unknown.
    return request <= FREQ_PREV_CHOICE ? choose(form, request) : E_UNKNOWN_COMMAND;
}
