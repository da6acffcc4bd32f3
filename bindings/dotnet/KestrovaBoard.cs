// .NET binding of KestrovaBoard, the handle-based library for Kestrova32 DAQ boards: a board
// is opened once and kept open, every operation is one control transfer, and every failure is
// a BoardException instead of the end of the process.
//
//     using (var board = new Kestrova.Board())          // or new Kestrova.Board("KD-0002")
//         Console.WriteLine(board.ReadAnalog(3));       // 0..255
//
// Put the KestrovaBoard.dll of the process's width next to the program (x86 or x64); on
// Linux (Mono, .NET) the same file loads libKestrovaBoard.so through the loader's search path.
// After a BoardException with Error == BoardError.Disconnected, dispose of the board and open
// it again once it is back.
using System;
using System.Runtime.InteropServices;
using System.Threading;

namespace Kestrova
{
    /// <summary>The error codes of KestrovaBoard.</summary>
    public enum BoardError
    {
        /// <summary>No board with these IDs, strings and serial number.</summary>
        NotFound = -1,
        /// <summary>A board was found but cannot be opened or queried.</summary>
        Access = -2,
        /// <summary>The transfer failed.</summary>
        IO = -3,
        /// <summary>The board did not answer within the timeout.</summary>
        Timeout = -4,
        /// <summary>The board refused the request.</summary>
        Stall = -5,
        /// <summary>The board went away: dispose of it and open it again.</summary>
        Disconnected = -6,
        /// <summary>An argument the wire cannot carry; nothing was sent.</summary>
        InvalidArgument = -7,
        /// <summary>No room for another open board.</summary>
        NoMemory = -8,
    }

    /// <summary>A KestrovaBoard error: its code, the code's text and the library's detail
    /// (which board and step, with libusb's reason).</summary>
    public class BoardException : Exception
    {
        /// <summary>The negative error code.</summary>
        public int Code { get; }
        /// <summary>The error as a BoardError.</summary>
        public BoardError Error { get { return (BoardError)Code; } }
        /// <summary>Which board and which step failed.</summary>
        public string Detail { get; }

        /// <summary>An exception for error code <paramref name="code"/>.</summary>
        public BoardException(int code, string text, string detail)
            : base(string.IsNullOrEmpty(detail) ? text : text + ": " + detail)
        {
            Code = code;
            Detail = detail;
        }
    }

    /// <summary>One board as Board.List finds it.</summary>
    public sealed class BoardInfo
    {
        /// <summary>USB vendor ID, 0x16c0.</summary>
        public int VendorId { get; internal set; }
        /// <summary>USB product ID, 0x05dc.</summary>
        public int ProductId { get; internal set; }
        /// <summary>The manufacturer string.</summary>
        public string Manufacturer { get; internal set; }
        /// <summary>The product string.</summary>
        public string Product { get; internal set; }
        /// <summary>The serial number; empty when the board has none.</summary>
        public string Serial { get; internal set; }
        /// <summary>Bus and device, e.g. "001/004".</summary>
        public string Location { get; internal set; }
    }

    /// <summary>An open Kestrova32 DAQ board. Its methods may be called from several
    /// threads; each sends one request and returns byte 0 of the reply (0..255).</summary>
    public sealed class Board : IDisposable
    {
        private const string Library = "KestrovaBoard";
        private const int TextMax = 256;
        private IntPtr handle;

        /// <summary>Opens the board with serial number <paramref name="serial"/>, or the
        /// first board in bus order when it is null.</summary>
        public Board(string serial = null)
        {
            IntPtr opened;
            Check(Native.kestrova_open(serial, out opened));
            handle = opened;
        }

        /// <summary>The library's own version, e.g. "1.1.0".</summary>
        public static string Version { get { return Marshal.PtrToStringAnsi(Native.kestrova_version()); } }

        /// <summary>The boards present, in bus order, each with its whole location.</summary>
        public static BoardInfo[] List()
        {
            while (true)
            {
                int count = Check(Native.kestrova_list_details(IntPtr.Zero, (UIntPtr)DetailsSize, 0));
                IntPtr buffer = Marshal.AllocHGlobal(DetailsSize * Math.Max(count, 1));
                try
                {
                    int listed = Check(Native.kestrova_list_details(buffer, (UIntPtr)DetailsSize, count));
                    if (listed > count)
                        continue; // a board came in between the two calls: ask again
                    var boards = new BoardInfo[listed];
                    for (int i = 0; i < listed; i++)
                        boards[i] = InfoOf(buffer + i * DetailsSize);
                    return boards;
                }
                finally
                {
                    Marshal.FreeHGlobal(buffer);
                }
            }
        }

        /// <summary>This board as it was when it was opened: its serial number and location.</summary>
        public BoardInfo Details
        {
            get
            {
                IntPtr buffer = Marshal.AllocHGlobal(DetailsSize);
                try
                {
                    Marshal.WriteIntPtr(buffer, (IntPtr)DetailsSize); // its size member
                    Check(Native.kestrova_get_details(handle, buffer));
                    return InfoOf(buffer);
                }
                finally
                {
                    Marshal.FreeHGlobal(buffer);
                }
            }
        }

        // struct kestrova_board_details: size_t size, two ints, four 256-byte texts.
        private static readonly int DetailsSize = IntPtr.Size + 2 * sizeof(int) + 4 * TextMax;

        private static BoardInfo InfoOf(IntPtr entry)
        {
            IntPtr ids = entry + IntPtr.Size;
            IntPtr texts = ids + 2 * sizeof(int);
            return new BoardInfo
            {
                VendorId = Marshal.ReadInt32(ids),
                ProductId = Marshal.ReadInt32(ids, sizeof(int)),
                Manufacturer = Marshal.PtrToStringAnsi(texts),
                Product = Marshal.PtrToStringAnsi(texts + TextMax),
                Serial = Marshal.PtrToStringAnsi(texts + 2 * TextMax),
                Location = Marshal.PtrToStringAnsi(texts + 3 * TextMax),
            };
        }

        /// <summary>The timeout of each transfer in milliseconds (more than 0; 5000 at first).</summary>
        public void SetTimeout(int milliseconds) { Check(Native.kestrova_set_timeout(handle, milliseconds)); }

        /// <summary>Reads analog input <paramref name="channel"/> (request 6).</summary>
        public int ReadAnalog(int channel) { return Check(Native.kestrova_read_analog(handle, channel)); }

        /// <summary>Sets (state not 0) or clears a bit of port 0..3 (A..D; requests 2-5).</summary>
        public int SetBit(int port, int bit, int state) { return Check(Native.kestrova_set_bit(handle, port, bit, state)); }

        /// <summary>Reads a bit of port 0..3 (A..D; requests 7-10).</summary>
        public int ReadBit(int port, int bit) { return Check(Native.kestrova_read_bit(handle, port, bit)); }

        /// <summary>Sets all eight bits of port 0..3 (request 1).</summary>
        public int SetPort(int port, int value) { return Check(Native.kestrova_set_port(handle, port, value)); }

        /// <summary>Reads all eight bits of port 0..3 (request 11).</summary>
        public int ReadPort(int port) { return Check(Native.kestrova_read_port(handle, port)); }

        /// <summary>Writes the byte <paramref name="value"/> at EEPROM <paramref name="address"/> (request 12).</summary>
        public int WriteEeprom(int address, int value) { return Check(Native.kestrova_write_eeprom(handle, address, value)); }

        /// <summary>Reads the byte at EEPROM <paramref name="address"/> (request 13).</summary>
        public int ReadEeprom(int address) { return Check(Native.kestrova_read_eeprom(handle, address)); }

        /// <summary>Any vendor request (0..255); returns the bytes of the reply.</summary>
        public byte[] Request(int request, int value = 0, int index = 0)
        {
            var reply = new byte[4];
            int received = Check(Native.kestrova_request(handle, request, value, index, reply));
            Array.Resize(ref reply, received);
            return reply;
        }

        /// <summary>Closes the board; disposing twice is fine. A disposed board's methods
        /// throw BoardException with BoardError.InvalidArgument.</summary>
        public void Dispose()
        {
            IntPtr open = Interlocked.Exchange(ref handle, IntPtr.Zero);
            if (open != IntPtr.Zero)
                Native.kestrova_close(open);
            GC.SuppressFinalize(this);
        }

        /// <summary>Closes a board that was not disposed of.</summary>
        ~Board() { Dispose(); }

        private static int Check(int result)
        {
            if (result >= 0)
                return result;
            // The detail is kept per thread by the library: read at once, in this thread.
            string detail = Marshal.PtrToStringAnsi(Native.kestrova_error_detail());
            throw new BoardException(result, Marshal.PtrToStringAnsi(Native.kestrova_strerror(result)), detail);
        }

        private static class Native
        {
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            public static extern int kestrova_list_details(IntPtr entries, UIntPtr entrySize, int capacity);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            public static extern int kestrova_get_details(IntPtr board, IntPtr details);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            public static extern IntPtr kestrova_version();
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, BestFitMapping = false)]
            public static extern int kestrova_open(string serial, out IntPtr board);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            public static extern void kestrova_close(IntPtr board);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            public static extern int kestrova_set_timeout(IntPtr board, int milliseconds);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            public static extern int kestrova_read_analog(IntPtr board, int channel);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            public static extern int kestrova_set_bit(IntPtr board, int port, int bit, int state);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            public static extern int kestrova_read_bit(IntPtr board, int port, int bit);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            public static extern int kestrova_set_port(IntPtr board, int port, int value);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            public static extern int kestrova_read_port(IntPtr board, int port);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            public static extern int kestrova_write_eeprom(IntPtr board, int address, int value);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            public static extern int kestrova_read_eeprom(IntPtr board, int address);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            public static extern int kestrova_request(IntPtr board, int request, int value, int index, [Out] byte[] reply);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            public static extern IntPtr kestrova_strerror(int error);
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            public static extern IntPtr kestrova_error_detail();
        }
    }
}
