/* Grammar of the device script language and the code each construct emits.
 *
 * Operator grouping is written into the expression rules (see "chain"
 * below) rather than left to precedence declarations; the grammar is
 * unambiguous except where a run of top-level statements ends a section,
 * where continuing the run wins.
 */

%code requires {
#ifndef YY_TYPEDEF_YY_SCANNER_T
#define YY_TYPEDEF_YY_SCANNER_T
typedef void* yyscan_t;
#endif
}

%code {
#include <cstring>

#include "VMscript.h"
#include "VMscriptInternal.h"

int yylex(YYSTYPE* value, yyscan_t scanner);
static void yyerror(yyscan_t scanner, const char* message);

// The parser stack starts at 200 entries and doubles up to 10000.
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

namespace {

// Forward jumps: emit the jump with a placeholder and remember where it is.
void EmitPlaceholder(int opcode) {
    VMscript_push_info_stack(static_cast<int32_t>(VMscript_CurrentAddress()));
    VMscript_add_opcode_with_value(opcode, 0xFFFF);
}

// Resolves the most recent placeholder to the current address.
void PatchPlaceholder() {
    uint32_t position = static_cast<uint32_t>(VMscript_pop_info_stack());
    VMscript_update_operand(position, VMscript_CurrentAddress());
}

void EmitArgument() {
    int parameter = VMscript_function_next_parameter();
    if (parameter == 0) {
        yyerror("Function parameters");
        return;
    }
    VMscript_add_opcode_with_value(VMscript_opDeclareVariable, static_cast<uint32_t>(parameter));
}

}  // namespace
}

%define api.pure full
%lex-param {yyscan_t scanner}
%parse-param {yyscan_t scanner}

%union {
    int ival;
    float fval;
    const char* text;
}

%token <text> NEWID 258
%token <text> STRING 259
%token <ival> INTEGER 260
%token <fval> REAL 261
%token <ival> DEFCONST 262
%token <ival> VARIABLE 263
%token <ival> PROPERTY 264
%token <ival> FUNCNAME 265
%token <ival> APINAME 266
%token VAR 267
%token END 268
%token RETURN 269
%token DEFINE 270
%token FUNCTION 271
%token EVENT 272
%token CANCEL 273
%token IF 274
%token THEN 275
%token ELSEIF 276
%token ELSE 277
%token FOR 278
%token TO 279
%token RESERVED 280
%token WHILE 281
%token GE 282
%token GT 283
%token LE 284
%token LT 285
%token EQ 286
%token NE 287
%token AND 288
%token OR 289
%token XOR 290
%token SHR 291
%token SHL 292

%type <ival> operator constant forvar

/* Only the section boundary: a statement after a statement continues the
   current section. */
%expect 13

%%

script:
      program                       { VMscript_add_opcode(VMscript_opBranch); /* "Exit" */ }
    ;

program:
      section
    | section program
    ;

section:
      statements
    | function_definition '\n'
    | define '\n'
    ;

statements:
      statement
    | statements statement
    ;

statement:
      '\n'
    | assignment '\n'
    | array_declaration '\n'
    | RETURN expr '\n'              { VMscript_add_opcode(VMscript_opCall); /* "Return" */ }
    | function_call '\n'            { VMscript_add_opcode(VMscript_opPushInteger); /* "Pop" */ }
    | api_call '\n'                 { VMscript_add_opcode(VMscript_opPushInteger); /* "Pop" */ }
    | if_statement '\n'
    | for_loop '\n'
    | while_loop '\n'
    | event_handler '\n'
    | cancel '\n'
    ;

array_declaration:
      VAR VARIABLE '[' expr ']'     {
          VMscript_add_opcode_with_signed_value(VMscript_opPushInteger, 0);
          VMscript_add_opcode_with_value(VMscript_opDeclareVariableBySize, static_cast<uint32_t>($2));
      }
    | VAR NEWID '[' expr ']'        {
          VMscript_add_opcode_with_signed_value(VMscript_opPushInteger, 0);
          VMscript_add_opcode_with_value(VMscript_opDeclareVariableBySize,
                                         static_cast<uint32_t>(VMscript_new_variable($2)));
      }
    ;

assignment:
      VARIABLE '=' expr             { VMscript_add_opcode_with_value(VMscript_opStoreVariable, static_cast<uint32_t>($1)); }
    | PROPERTY '=' expr             { VMscript_add_opcode_with_value(VMscript_opStoreProperty, static_cast<uint32_t>($1)); }
    | PROPERTY '[' expr ']' '=' expr {
          VMscript_add_opcode_with_value(VMscript_opStorePropertyByRef, static_cast<uint32_t>($1));
      }
    | NEWID '=' expr                {
          VMscript_add_opcode_with_value(VMscript_opStoreVariable, static_cast<uint32_t>(VMscript_new_variable($1)));
      }
    | VAR VARIABLE '=' expr         { VMscript_add_opcode_with_value(VMscript_opDeclareVariable, static_cast<uint32_t>($2)); }
    | VAR NEWID '=' expr            {
          VMscript_add_opcode_with_value(VMscript_opDeclareVariable, static_cast<uint32_t>(VMscript_new_variable($2)));
      }
    | VARIABLE '[' expr ']' '=' expr {
          VMscript_add_opcode_with_value(VMscript_opStoreVariableByRef, static_cast<uint32_t>($1));
      }
    | NEWID '[' expr ']' '=' expr   {
          VMscript_add_opcode_with_value(VMscript_opStoreVariableByRef,
                                         static_cast<uint32_t>(VMscript_new_variable($1)));
      }
    | VAR VARIABLE '[' expr ']' '=' expr {
          VMscript_add_opcode_with_value(VMscript_opDeclareVariableBySize, static_cast<uint32_t>($2));
      }
    | VAR NEWID '[' expr ']' '=' expr {
          VMscript_add_opcode_with_value(VMscript_opDeclareVariableBySize,
                                         static_cast<uint32_t>(VMscript_new_variable($2)));
      }
    ;

/* Expressions. A chain is a run of operands joined by operators (all of one
 * precedence). An operator whose right operand is an integer or a defined
 * constant completes at once (term); any other right operand extends as far
 * as the chain goes (right_chain). The condition of "?" is the whole chain
 * before it; the branches are full expressions. */
expr:
      chain
    | chain '?'                     { EmitPlaceholder(VMscript_opBranchIfZero); }
      expr ':'                      {
          uint32_t conditionJump = static_cast<uint32_t>(VMscript_pop_info_stack());
          EmitPlaceholder(VMscript_opBranch);
          VMscript_update_operand(conditionJump, VMscript_CurrentAddress());
      }
      expr                          { PatchPlaceholder(); }
    ;

chain:
      term
    | term operator right_chain     { VMscript_add_opcode($2); }
    ;

right_chain:
      right_term
    | right_term operator right_chain { VMscript_add_opcode($2); }
    ;

term:
      operand
    | INTEGER                       { VMscript_add_opcode_with_signed_value(VMscript_opPushInteger, $1); }
    | DEFCONST                      { VMscript_add_opcode_with_signed_value(VMscript_opPushInteger, $1); }
    | term operator constant        { VMscript_add_opcode_with_signed_value($2, $3); }
    ;

/* A right operand never starts with a constant: that one was taken at once. */
right_term:
      operand
    | right_term operator constant  { VMscript_add_opcode_with_signed_value($2, $3); }
    ;

constant:
      INTEGER
    | DEFCONST
    ;

operand:
      '(' expr ')'
    | PROPERTY                      { VMscript_add_opcode_with_value(VMscript_opPushProperty, static_cast<uint32_t>($1)); }
    | PROPERTY '[' expr ']'         {
          VMscript_add_opcode_with_value(VMscript_opPushPropertyByRef, static_cast<uint32_t>($1));
      }
    | VARIABLE                      { VMscript_add_opcode_with_value(VMscript_opPushVariable, static_cast<uint32_t>($1)); }
    | VARIABLE '[' expr ']'         {
          VMscript_add_opcode_with_value(VMscript_opPushVariableByRef, static_cast<uint32_t>($1));
      }
    | STRING                        { VMscript_add_opcode_with_value(VMscript_opPushString, VMscript_AddString($1)); }
    | REAL                          {
          uint32_t bits;
          std::memcpy(&bits, &$1, sizeof bits);
          VMscript_add_opcode_with_value(VMscript_opPushFloat, bits);
      }
    | function_call
    | api_call
    ;

operator:
      '+'   { $$ = VMscript_opAdd; }
    | '-'   { $$ = VMscript_opSub; }
    | '*'   { $$ = VMscript_opMul; }
    | '/'   { $$ = VMscript_opDiv; }
    | AND   { $$ = VMscript_opAnd; }
    | OR    { $$ = VMscript_opOrr; }
    | XOR   { $$ = VMscript_opEor; }
    | SHR   { $$ = VMscript_opLsl; }
    | SHL   { $$ = VMscript_opLsr; }
    | GT    { $$ = VMscript_opCgt; }
    | GE    { $$ = VMscript_opCge; }
    | LT    { $$ = VMscript_opClt; }
    | LE    { $$ = VMscript_opCle; }
    | EQ    { $$ = VMscript_opCeq; }
    | NE    { $$ = VMscript_opCne; }
    ;

function_call:
      FUNCNAME '('                  {
          VMscript_function_select($1);
          VMscript_add_opcode(VMscript_opDeclareVariable); /* "Declare return" */
      }
      function_arguments ')'        {
          if (!VMscript_function_done()) {
              yyerror("function call");
          }
          VMscript_add_opcode_with_value(VMscript_opCall, static_cast<uint32_t>($1));
      }
    ;

function_arguments:
      %empty
    | function_argument_list
    ;

function_argument_list:
      expr                              { EmitArgument(); }
    | function_argument_list ',' expr   { EmitArgument(); }
    ;

api_call:
      APINAME '('                   { VMscript_add_opcode(VMscript_opDeclareVariable); /* "Declare return" */ }
      api_arguments ')'             { VMscript_add_opcode_with_value(VMscript_opApi, static_cast<uint32_t>($1)); }
    ;

api_arguments:
      %empty
    | api_argument_list
    ;

api_argument_list:
      expr
    | api_argument_list ',' expr
    ;

function_definition:
      FUNCTION NEWID                {
          EmitPlaceholder(VMscript_opBranch);
          VMscript_begin_function($2);
      }
      '(' parameters ')'            { VMscript_add_function_parameter(-1); }
      '\n' statements END           {
          VMscript_add_opcode_with_signed_value(VMscript_opPushInteger, 0);
          VMscript_add_opcode(VMscript_opCall); /* "Return" */
          PatchPlaceholder();
      }
    ;

parameters:
      %empty
    | parameter_list
    ;

parameter_list:
      parameter
    | parameter_list ',' parameter
    ;

parameter:
      NEWID                         { VMscript_add_function_parameter(VMscript_new_variable($1)); }
    | VARIABLE                      { VMscript_add_function_parameter($1); }
    ;

if_head:
      IF expr '\n'                  { EmitPlaceholder(VMscript_opBranchIfZero); }
    ;

if_statement:
      if_head statements END        { PatchPlaceholder(); }
    | if_head statements ELSE       {
          uint32_t conditionJump = static_cast<uint32_t>(VMscript_pop_info_stack());
          EmitPlaceholder(VMscript_opBranch);
          VMscript_update_operand(conditionJump, VMscript_CurrentAddress());
      }
      '\n' statements END           { PatchPlaceholder(); }
    ;

forvar:
      NEWID                         { $$ = VMscript_new_variable($1); }
    | VARIABLE                      { $$ = $1; }
    ;

for_loop:
      FOR forvar '=' INTEGER TO INTEGER '\n' {
          VMscript_add_opcode(VMscript_opDeclareVariable); /* "Declare return" */
          VMscript_add_opcode_with_signed_value(VMscript_opPushInteger, $4);
          VMscript_add_opcode_with_value(VMscript_opDeclareVariable, static_cast<uint32_t>($2));
          VMscript_push_info_stack(static_cast<int32_t>(VMscript_CurrentAddress()));
      }
      statements END                {
          uint32_t variable = static_cast<uint32_t>($2);
          uint32_t top = static_cast<uint32_t>(VMscript_pop_info_stack());
          VMscript_add_opcode_with_value(VMscript_opPushVariable, variable);
          VMscript_add_opcode_with_signed_value(VMscript_opAdd, 1);
          VMscript_add_opcode_with_value(VMscript_opStoreVariable, variable);
          VMscript_add_opcode_with_value(VMscript_opPushVariable, variable);
          VMscript_add_opcode_with_signed_value(VMscript_opCgt, $6);
          VMscript_add_opcode_with_value(VMscript_opBranchIfZero, top);
          VMscript_add_opcode(VMscript_opBranchIfZero); /* "End" */
      }
    ;

while_loop:
      WHILE                         {
          VMscript_add_opcode(VMscript_opDeclareVariable); /* "Declare return" */
          VMscript_push_info_stack(static_cast<int32_t>(VMscript_CurrentAddress()));
      }
      expr '\n'                     { EmitPlaceholder(VMscript_opBranchIfZero); }
      statements END                {
          uint32_t exitJump = static_cast<uint32_t>(VMscript_pop_info_stack());
          uint32_t top = static_cast<uint32_t>(VMscript_pop_info_stack());
          VMscript_add_opcode_with_value(VMscript_opBranch, top);
          VMscript_update_operand(exitJump, VMscript_CurrentAddress());
          VMscript_add_opcode(VMscript_opBranchIfZero); /* "End" */
      }
    ;

property_reference:
      PROPERTY                      {
          VMscript_add_opcode_with_signed_value(VMscript_opPushInteger, 0);
          VMscript_add_opcode_with_signed_value(VMscript_opPushInteger, $1);
      }
    | PROPERTY '[' expr ']'         { VMscript_add_opcode_with_signed_value(VMscript_opPushInteger, $1); }
    ;

event_handler:
      EVENT                         { EmitPlaceholder(VMscript_opPushInteger); }
      property_reference '\n'       {
          VMscript_add_opcode(VMscript_opApi);             /* "Set Event" */
          VMscript_add_opcode(VMscript_opDeclareVariable); /* "Declare return" */
      }
      statements END                {
          VMscript_add_opcode(VMscript_opBranch); /* "Exit" */
          PatchPlaceholder();
      }
    ;

cancel:
      CANCEL property_reference     { VMscript_add_opcode(VMscript_opExtended); /* "Cancel Event" */ }
    | CANCEL                        {
          // Without a property the two pushes name property 0, index 0; the
          // instruction consumes them like every other cancel does.
          VMscript_add_opcode_with_signed_value(VMscript_opPushInteger, 0);
          VMscript_add_opcode_with_signed_value(VMscript_opPushInteger, 0);
          VMscript_add_opcode(VMscript_opExtended); /* "Cancel Event" */
      }
    ;

define:
      DEFINE NEWID INTEGER          { VMscript_add_identifier($2, VMscript_kDefine, $3); }
    | DEFINE NEWID DEFCONST         { VMscript_add_identifier($2, VMscript_kDefine, $3); }
    ;

%%

static_assert(NEWID == VMscript_kNewIdentifier && DEFCONST == VMscript_kDefine && VARIABLE == VMscript_kVariable &&
                  PROPERTY == VMscript_kProperty && FUNCNAME == VMscript_kFunction && APINAME == VMscript_kApi,
              "the identifier table stores token codes as kinds");

// Bison's own texts are reported in the wording scripts' authors know.
static void yyerror(yyscan_t, const char* message) {
    if (std::strcmp(message, "syntax error") == 0) {
        message = "parse error";
    } else if (std::strcmp(message, "memory exhausted") == 0) {
        message = "parser stack overflow";
    }
    ::yyerror(message);
}
