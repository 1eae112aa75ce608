/** @file
  ConsoleClient: a PEI module that prints on the early console. It locates
  EARLY_TEXT_OUT_PPI, prints a banner and a few lines in colour, then the
  text that the board hands over in CONSOLE_CLIENT_TEXT_PPI.

  Characters go to OutputString in runs of up to CONSOLE_RUN_LENGTH. A line
  feed is sent as carriage return and line feed, since the console's line
  feed keeps the column. A character that the active font lacks would make
  OutputString drop the rest of its string, so each character is tested
  first: it becomes U+FFFD when the font has that, and is left out
  otherwise.

  The entry returns EFI_NOT_FOUND (LocatePpi's status) when there is no
  console, otherwise the first failure of OutputString, otherwise
  EFI_SUCCESS. A failed print does not stop the ones after it.
**/
#include <Library/PeiServicesLib.h>
#include <EarlyTextOut.h>

#include "ConsoleClientTextPpi.h"

#define CONSOLE_RUN_LENGTH       80
#define CHAR_REPLACEMENT         0xFFFD
#define BANNER_ATTRIBUTE         EFI_TEXT_ATTR (EFI_WHITE, EFI_BLUE)
#define GEOMETRY_ATTRIBUTE       EFI_TEXT_ATTR (EFI_YELLOW, EFI_BLACK)
#define BOOT_MODE_ATTRIBUTE      EFI_TEXT_ATTR (EFI_CYAN, EFI_BLACK)
#define LABEL_ATTRIBUTE          EFI_TEXT_ATTR (EFI_LIGHTGRAY, EFI_BLACK)
#define SIGN_OFF_ATTRIBUTE       EFI_TEXT_ATTR (EFI_LIGHTGREEN, EFI_BLACK)
#define TEXT_ATTRIBUTE           EFI_TEXT_ATTR (EFI_WHITE, EFI_BLACK)

STATIC CONST CHAR8  mHexDigits[] = "0123456789ABCDEF";

typedef struct {
  EARLY_TEXT_OUT_PPI    *Console;
  CHAR16                Run[CONSOLE_RUN_LENGTH + 1];
  UINTN                 Count;
  EFI_STATUS            Status;   // first failure of OutputString
} CONSOLE_WRITER;

STATIC
VOID
FlushRun (
  IN OUT CONSOLE_WRITER  *Writer
  )
{
  EFI_STATUS  Status;

  if (Writer->Count == 0) {
    return;
  }

  Writer->Run[Writer->Count] = CHAR_NULL;
  Writer->Count              = 0;
  Status                     = Writer->Console->OutputString (Writer->Console, Writer->Run);
  if (EFI_ERROR (Status) && !EFI_ERROR (Writer->Status)) {
    Writer->Status = Status;
  }
}

STATIC
VOID
AppendToRun (
  IN OUT CONSOLE_WRITER  *Writer,
  IN     CHAR16          Char
  )
{
  if (Writer->Count == CONSOLE_RUN_LENGTH) {
    FlushRun (Writer);
  }

  Writer->Run[Writer->Count++] = Char;
}

STATIC
BOOLEAN
FontHasGlyph (
  IN EARLY_TEXT_OUT_PPI  *Console,
  IN CHAR16              Char
  )
{
  CHAR16  Probe[2];

  Probe[0] = Char;
  Probe[1] = CHAR_NULL;
  return (BOOLEAN) !EFI_ERROR (Console->TestString (Console, Probe));
}

STATIC
VOID
PutChar (
  IN OUT CONSOLE_WRITER  *Writer,
  IN     CHAR16          Char
  )
{
  if (Char == CHAR_LINEFEED) {
    AppendToRun (Writer, CHAR_CARRIAGE_RETURN);
    AppendToRun (Writer, CHAR_LINEFEED);
    return;
  }

  if ((Char != CHAR_CARRIAGE_RETURN) && (Char != CHAR_BACKSPACE) && !FontHasGlyph (Writer->Console, Char)) {
    if (!FontHasGlyph (Writer->Console, CHAR_REPLACEMENT)) {
      return;
    }

    Char = CHAR_REPLACEMENT;
  }

  AppendToRun (Writer, Char);
}

STATIC
VOID
PutAscii (
  IN OUT CONSOLE_WRITER  *Writer,
  IN     CONST CHAR8     *Text
  )
{
  for ( ; *Text != '\0'; Text++) {
    PutChar (Writer, (CHAR16)(UINT8)*Text);
  }
}

STATIC
VOID
PutDecimal (
  IN OUT CONSOLE_WRITER  *Writer,
  IN     UINT32          Value
  )
{
  CHAR8  Digits[11];
  UINTN  Index;

  Index         = sizeof (Digits) - 1;
  Digits[Index] = '\0';
  do {
    Digits[--Index] = (CHAR8)('0' + Value % 10);
    Value          /= 10;
  } while (Value != 0);

  PutAscii (Writer, &Digits[Index]);
}

STATIC
VOID
PutHex (
  IN OUT CONSOLE_WRITER  *Writer,
  IN     UINT32          Value,
  IN     UINTN           DigitCount
  )
{
  PutAscii (Writer, "0x");
  while (DigitCount-- > 0) {
    PutChar (Writer, (CHAR16)mHexDigits[(Value >> (4 * DigitCount)) & 0xF]);
  }
}

STATIC
BOOLEAN
IsDarkColour (
  IN UINT32  Colour
  )
{
  return (BOOLEAN)((Colour < EFI_LIGHTGRAY) || (Colour == EFI_DARKGRAY) || (Colour == EFI_LIGHTBLUE));
}

STATIC
VOID
SetColour (
  IN OUT CONSOLE_WRITER  *Writer,
  IN     UINTN           Attribute
  )
{
  FlushRun (Writer);
  Writer->Console->SetAttribute (Writer->Console, Attribute);
}

// A bar across the whole top row, then the console's geometry, the boot
// mode and the sixteen text colours, each line in its own colour.
STATIC
VOID
PrintBanner (
  IN OUT CONSOLE_WRITER  *Writer
  )
{
  STATIC CONST CHAR8  Title[] = " Emulated IA32 board - early video console";
  EARLY_TEXT_OUT_PPI  *Console;
  UINTN               Columns;
  UINTN               Rows;
  UINTN               Column;
  EFI_BOOT_MODE       BootMode;
  UINT32              Colour;

  Console = Writer->Console;
  if (EFI_ERROR (Console->QueryMode (Console, (UINTN)Console->Mode->Mode, &Columns, &Rows))) {
    Columns = Console->Columns;
    Rows    = Console->Rows;
  }

  SetColour (Writer, BANNER_ATTRIBUTE);
  PutAscii (Writer, Title);
  // Filling the row to its last column moves the cursor to the next row.
  for (Column = sizeof (Title) - 1; Column < Columns; Column++) {
    PutChar (Writer, (CHAR16)' ');
  }

  SetColour (Writer, GEOMETRY_ATTRIBUTE);
  PutAscii (Writer, " Text console: ");
  PutDecimal (Writer, (UINT32)Columns);
  PutAscii (Writer, " x ");
  PutDecimal (Writer, (UINT32)Rows);
  PutAscii (Writer, " cells of 8 x 19 pixels, mode ");
  PutDecimal (Writer, (UINT32)Console->Mode->Mode);
  PutAscii (Writer, " of ");
  PutDecimal (Writer, (UINT32)Console->Mode->MaxMode);
  PutChar (Writer, CHAR_LINEFEED);

  BootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiServicesGetBootMode (&BootMode);
  SetColour (Writer, BOOT_MODE_ATTRIBUTE);
  PutAscii (Writer, " Boot mode: ");
  PutHex (Writer, BootMode, 2);
  PutChar (Writer, CHAR_LINEFEED);

  SetColour (Writer, LABEL_ATTRIBUTE);
  PutAscii (Writer, " Colours:  ");
  for (Colour = 0; Colour < 16; Colour++) {
    // White digits on the dark colours, black ones on the light colours.
    SetColour (Writer, EFI_TEXT_ATTR (IsDarkColour (Colour) ? EFI_WHITE : EFI_BLACK, Colour));
    PutChar (Writer, (CHAR16)' ');
    PutChar (Writer, (CHAR16)mHexDigits[Colour]);
    PutChar (Writer, (CHAR16)' ');
  }

  SetColour (Writer, SIGN_OFF_ATTRIBUTE);
  PutChar (Writer, CHAR_LINEFEED);
  PutAscii (Writer, " ConsoleClient prints through EARLY_TEXT_OUT_PPI.\n\n");
}

STATIC
VOID
PrintBoardText (
  IN OUT CONSOLE_WRITER                 *Writer,
  IN     CONST CONSOLE_CLIENT_TEXT_PPI  *Text
  )
{
  UINT32  Index;

  if (Text->Text == NULL) {
    return;
  }

  SetColour (Writer, TEXT_ATTRIBUTE);
  for (Index = 0; Index < Text->Length && Text->Text[Index] != CHAR_NULL; Index++) {
    PutChar (Writer, Text->Text[Index]);
  }
}

EFI_STATUS
EFIAPI
ConsoleClientEntry (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  CONSOLE_WRITER           Writer;
  CONSOLE_CLIENT_TEXT_PPI  *Text;
  EFI_STATUS               Status;

  (VOID)FileHandle;
  (VOID)PeiServices;

  Writer.Count  = 0;
  Writer.Status = EFI_SUCCESS;
  Status        = PeiServicesLocatePpi (&gEarlyTextOutPpiGuid, 0, NULL, (VOID **)&Writer.Console);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Text = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gConsoleClientTextPpiGuid, 0, NULL, (VOID **)&Text))) {
    Text = NULL;
  }

  if ((Text == NULL) || ((Text->Flags & CONSOLE_CLIENT_TEXT_BANNER) != 0)) {
    PrintBanner (&Writer);
  }

  if (Text != NULL) {
    PrintBoardText (&Writer, Text);
  }

  FlushRun (&Writer);
  return Writer.Status;
}
