// Forms: as much of their records, and of the field module and curses, as the request dispatcher uses.
#pragma once

enum form_result : int {
    E_OK = 0,
    E_BAD_ARGUMENT = -2,
    E_BAD_STATE = -5,
    E_NO_ROOM = -6,
    E_NOT_POSTED = -7,
    E_UNKNOWN_COMMAND = -8,
    E_REQUEST_DENIED = -12,
    E_INVALID_FIELD = -13,
};

// Anything below the first is a character.
enum form_request : int {
    FREQ_NEXT_PAGE = 833,
    FREQ_PREV_PAGE,
    FREQ_FIRST_PAGE,
    FREQ_LAST_PAGE,
    FREQ_NEXT_FIELD,
    FREQ_PREV_FIELD,
    FREQ_FIRST_FIELD,
    FREQ_LAST_FIELD,
    FREQ_SNEXT_FIELD,
    FREQ_SPREV_FIELD,
    FREQ_SFIRST_FIELD,
    FREQ_SLAST_FIELD,
    FREQ_LEFT_FIELD,
    FREQ_RIGHT_FIELD,
    FREQ_UP_FIELD,
    FREQ_DOWN_FIELD,
    FREQ_FIRST_MOVEMENT, // within the field
    FREQ_NEW_LINE = 863, // the first of the edits
    FREQ_DEL_PREV = 867,
    FREQ_LAST_EDIT = 874, // scrolling follows
    FREQ_VALIDATION = 887,
    FREQ_NEXT_CHOICE,
    FREQ_PREV_CHOICE,
};

// Options of a form: at a field's first position, these two keys move to a neighbouring field.
inline constexpr unsigned O_BS_OVERLOAD = 0x1;
inline constexpr unsigned O_NL_OVERLOAD = 0x2;

// Options of a field.
inline constexpr unsigned O_VISIBLE = 0x01;
inline constexpr unsigned O_ACTIVE = 0x02;
inline constexpr unsigned O_EDIT = 0x08;
inline constexpr unsigned O_AUTOSKIP = 0x40;

struct WINDOW;

struct field_cursor {
    unsigned row, column;
    unsigned start; // the first character shown
    void* pending_line;
};

struct FIELD {
    unsigned options;
    int index; // in the form
    field_cursor cursor;
    FIELD *left, *right, *up, *down;
};

struct FORM;
using form_hook = void (*)(FORM*);

struct FORM {
    unsigned options;
    bool posted;
    bool in_hook;
    WINDOW* window;
    FIELD** fields;
    int field_count;
    int current; // an index
    FIELD *sorted_first, *sorted_last;
    int page, last_page;
    form_hook form_enter, form_leave, field_enter, field_leave;
};

enum field_direction : unsigned { FIELD_BACKWARD = 1, FIELD_FORWARD = 2 };

extern "C" {

// Feeds one character or request to a posted form.
int form_driver(FORM* form, int request);

// The field module. A result is a form_result; _formi_manipulate_field() may also answer with a positive
// number, and _formi_update_field() with a non-zero one, to have the page redrawn.
int _formi_add_char(FIELD* field, unsigned position, char character);
int _formi_draw_page(FORM* form);
int _formi_field_choice(FORM* form, int request);
void _formi_init_field_xpos(FIELD* field);
int _formi_manipulate_field(FORM* form, int request);
int _formi_pos_first_field(FORM* form);
int _formi_pos_new_field(FORM* form, field_direction direction, bool sorted);
void _formi_redraw_field(FORM* form, int index);
int _formi_update_field(FORM* form, int previous_field);
int _formi_validate_field(FORM* form);

int pos_form_cursor(FORM* form);
int wrefresh(WINDOW* window);
}
