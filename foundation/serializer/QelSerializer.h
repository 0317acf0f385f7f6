// The key/value record stream: each record is a 32-bit name length, the name's bytes, a 32-bit value
// size and the value, little-endian, back to back with no header. The reader indexes every record by
// name first, so unknown names are skipped and missing names can be treated as optional.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Name lengths the reader accepts.
constexpr uint32_t QEL_SERIALIZER_MAX_NAME_LENGTH = 1024;

class TQelSerializationStream {
 public:
  virtual ~TQelSerializationStream() = default;
  virtual bool PutBin(const void* pData, uint32_t ui32Length) = 0;
  virtual bool PutBinFast(const void* pData, uint32_t ui32Length) = 0;
  virtual bool PutUINT32(uint32_t ui32Value) = 0;
  virtual void Reserve(uint32_t ui32Bytes) = 0;
  virtual bool GetBin(uint32_t& ui32Pos, void* pDestination, uint32_t ui32BinSize) = 0;
  virtual bool GetBinFast(uint32_t& ui32Pos, void* pDestination, uint32_t ui32BinSize) = 0;
  virtual bool GetUINT32(uint32_t& ui32Pos, uint32_t& ui32Value) = 0;
  virtual uint32_t GetSize() = 0;
  virtual uint8_t* GetData() = 0;
  virtual std::vector<uint8_t>& GetVector() = 0;
  virtual uint32_t GetStartPosition() = 0;
};

class TQelSerializationVectorStream : public TQelSerializationStream {
 public:
  // pExternal, when given, is used instead of the stream's own vector and must outlive the stream.
  explicit TQelSerializationVectorStream(std::vector<uint8_t>* pExternal = nullptr);

  bool PutBin(const void* pData, uint32_t ui32Length) override;
  bool PutBinFast(const void* pData, uint32_t ui32Length) override;
  bool PutUINT32(uint32_t ui32Value) override;
  void Reserve(uint32_t ui32Bytes) override;
  bool GetBin(uint32_t& ui32Pos, void* pDestination, uint32_t ui32BinSize) override;
  bool GetBinFast(uint32_t& ui32Pos, void* pDestination, uint32_t ui32BinSize) override;
  bool GetUINT32(uint32_t& ui32Pos, uint32_t& ui32Value) override;
  uint32_t GetSize() override;
  uint8_t* GetData() override;
  std::vector<uint8_t>& GetVector() override;
  uint32_t GetStartPosition() override;

  // The capacity reserved when an append needs ui64NewSize bytes: a quarter beyond the need,
  // never past what 32-bit positions can address.
  static uint32_t GrownCapacity(uint64_t ui64NewSize);

 protected:
  // Bytes held and reserved by the vector in use; a test stream overrides these to look huge.
  virtual uint64_t HeldBytes();
  virtual uint64_t ReservedBytes();

 private:
  bool Append(const void* pData, uint32_t ui32Length, const char* pName);
  bool Copy(uint32_t& ui32Pos, void* pDestination, uint32_t ui32BinSize, const char* pName);
  std::vector<uint8_t>& Data() { return pExternalData ? *pExternalData : OwnData; }

  std::vector<uint8_t> OwnData;
  std::vector<uint8_t>* pExternalData = nullptr;
  uint32_t ui32StartPosition = 0;
  uint32_t ui32SizeLimit = 0;
};

class TQelSerializer {
 public:
  explicit TQelSerializer(std::shared_ptr<TQelSerializationStream> pStream);
  virtual ~TQelSerializer() = default;

  bool Write(const std::string& sName, const void* pValue, uint32_t ui32Size);

 private:
  std::shared_ptr<TQelSerializationStream> pStream;
};

struct TQelSerializationMember {
  uint32_t ui32Offset = 0;
  uint32_t ui32Size = 0;
};

class TQelDeserializer {
 public:
  explicit TQelDeserializer(std::shared_ptr<TQelSerializationStream> pStream);
  virtual ~TQelDeserializer() = default;

  // Indexes every record; false on the first malformed record (the records before it stay indexed).
  bool CreateMembersMap();
  // Copies the value of the last record named sName; false when missing or of another size.
  bool Read(const std::string& sName, void* pDestination, uint32_t ui32Size);
  bool Exists(const std::string& sName);
  bool Exists(const std::string& sName, uint32_t& ui32Size);
  bool Exists(const std::string& sName, uint32_t& ui32Offset, uint32_t& ui32Size);

  const std::map<std::string, TQelSerializationMember>& GetMembers() const { return Members; }

 private:
  std::shared_ptr<TQelSerializationStream> pStream;
  std::map<std::string, TQelSerializationMember> Members;
};
